#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace corvantide::core {
class BlockingPool;
}

namespace corvantide::threat_intel {

inline constexpr std::string_view kNrdUrl =
    "https://codeberg.org/Brenquist/NRD/raw/branch/main/lists/14-day/domains-only/nrd-14day.txt";
inline constexpr std::string_view kNrdFile = "nrd-14day.txt";

// Domains registered in the last 14 days, from a public list cached in the GeoIP directory and
// fetched again when the cache is more than a day old. Immutable after loading.
class NrdDb {
public:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;

    explicit NrdDb(Set domains) : domains_(std::move(domains)) {}

    // Never fails its caller: no list when nothing usable could be read.
    static boost::asio::awaitable<std::optional<NrdDb>> load(core::BlockingPool& pool, std::string dir,
                                                             std::string url = std::string(kNrdUrl));

    static boost::asio::awaitable<void> ensure_fresh(core::BlockingPool& pool, std::string path, std::string url);
    static boost::asio::awaitable<core::Status> download(core::BlockingPool& pool, std::string url, std::string path);
    static std::optional<Set> read_list(const std::string& path);
    static Set parse_list(std::string_view text);

    // The whole name, or its last two labels, is on the list.
    bool is_newly_registered(std::string_view domain) const;

    std::size_t size() const noexcept { return domains_.size(); }

private:
    Set domains_;
};

}  // namespace corvantide::threat_intel
