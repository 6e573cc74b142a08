#pragma once

// The external GeoIP database updater: the directory it writes to and the time of its last success.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/async_rwlock.hpp"
#include "core/time_text.hpp"

namespace corvantide::geoipupdate {

// The directory start-up gives the updater: the working directory.
inline constexpr std::string_view kDefaultDirectory = "./";

class GeoIpUpdater {
public:
    using LastUpdate = std::shared_ptr<core::AsyncRwLock<std::optional<core::SysNanos>>>;

    explicit GeoIpUpdater(std::string dir)
        : dir_(std::move(dir)), last_update_(std::make_shared<core::AsyncRwLock<std::optional<core::SysNanos>>>()) {}

    const std::string& dir() const noexcept { return dir_; }
    // Absent until a run succeeds; kept in memory only.
    const LastUpdate& last_update() const noexcept { return last_update_; }

private:
    std::string dir_;
    LastUpdate last_update_;
};

}  // namespace corvantide::geoipupdate
