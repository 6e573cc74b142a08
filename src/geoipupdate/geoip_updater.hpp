#pragma once

// The external GeoIP database updater: the directory it writes to and the time of its last success.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async_rwlock.hpp"
#include "core/error.hpp"
#include "core/time_text.hpp"

namespace corvantide::core {
class BlockingPool;
}

namespace corvantide::geoipupdate {

// The directory start-up gives the updater: the working directory.
inline constexpr std::string_view kDefaultDirectory = "./";

struct UpdaterTool {
    // Searched on PATH when it holds no "/".
    std::string program = "geoipupdate";
    // A tool that hangs is killed when this passes and its run fails.
    std::chrono::milliseconds timeout{120'000};
};

class GeoIpUpdater {
public:
    using LastUpdate = std::unique_ptr<core::AsyncRwLock<std::optional<core::SysNanos>>>;

    // `pool` runs the tool and must outlive the updater.
    GeoIpUpdater(std::string dir, core::BlockingPool& pool, UpdaterTool tool = {})
        : dir_(std::move(dir)),
          last_update_(std::make_unique<core::AsyncRwLock<std::optional<core::SysNanos>>>()),
          pool_(pool),
          tool_(std::move(tool)) {}

    const std::string& dir() const noexcept { return dir_; }
    // Absent until a run succeeds; kept in memory only.
    const LastUpdate& last_update() const noexcept { return last_update_; }
    core::BlockingPool& pool() const noexcept { return pool_; }
    const UpdaterTool& tool() const noexcept { return tool_; }

private:
    std::string dir_;
    LastUpdate last_update_;
    core::BlockingPool& pool_;
    UpdaterTool tool_;
};

// Runs the tool once with "-d" and the directory. Gives "geoipupdate OK: {}" (its trimmed standard output)
// and records the time; or fails with "geoipupdate failed: {}" (its trimmed standard error) when it exits
// otherwise than with 0, or with "geoipupdate not available or failed to start: {}" (the system's error).
// Each outcome is logged. Runs are not serialised with each other.
boost::asio::awaitable<core::Result<std::string>> run_geoipupdate(const GeoIpUpdater& updater);

// Whether the tool starts and exits with 0 when asked for its version.
boost::asio::awaitable<bool> geoipupdate_available(const GeoIpUpdater& updater);

// The scheduled update, once a day from one day after start, for the life of the program.
boost::asio::awaitable<void> geoip_update_task(std::shared_ptr<GeoIpUpdater> updater);

}  // namespace corvantide::geoipupdate
