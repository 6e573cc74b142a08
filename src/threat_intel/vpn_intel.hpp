#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"
#include "core/sharded_map.hpp"
#include "platform/ip_address.hpp"
#include "threat_intel/ip_ranges.hpp"
#include "threat_intel/store.hpp"

namespace corvantide::core {
class BlockingPool;
}

namespace corvantide::threat_intel {

inline constexpr std::string_view kX4bNetVpnUrl =
    "https://raw.githubusercontent.com/X4BNet/lists_vpn/main/output/vpn/ipv4.txt";
inline constexpr std::string_view kAggregatedVpnUrl = "https://raw.githubusercontent.com/tolvar/vpn_ip/main/ip.txt";

struct VpnMatch {
    std::string provider;  // "X4BNet VPN" or "Commercial VPN"
    std::string source;    // "X4BNet/output/vpn" or "tolvar/vpn_ip"
    std::string matched;   // the list line that matched, trimmed
    std::uint8_t confidence = 0;

    friend bool operator==(const VpnMatch&, const VpnMatch&) = default;
};

struct VpnUrls {
    std::string ranges{kX4bNetVpnUrl};
    std::string addresses{kAggregatedVpnUrl};
};

// Whether a remote IPv4 address is a known VPN endpoint, from a list of ranges and a list of single
// addresses downloaded at start-up and every few hours; answers are cached for 60 s.
class VpnIntel {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kCacheLife{60};

    explicit VpnIntel(core::BlockingPool& pool, VpnUrls urls = {});
    ~VpnIntel();

    // Downloads both lists and installs them whole (a list that failed is installed empty), then
    // empties the cache. Never fails; logs its outcome.
    boost::asio::awaitable<void> refresh();

    // IPv6 never matches. May block briefly while a refresh swaps the lists; call it from threads
    // that do not run asynchronous tasks, or through the blocking pool.
    std::optional<VpnMatch> check_ip(const boost::asio::ip::address& ip) const;
    std::optional<VpnMatch> check_v4(std::uint32_t ip, Clock::time_point now) const;
    // The lists' answer for the capture thread's per-packet match, taken straight from the lists
    // without the cache: their flat indexes answer faster than a cache probe and, read through
    // SnapshotCell::current, without a lock while the lists are unchanged. A miss allocates
    // nothing. IPv6 addresses, IPv4-mapped ones included, never match. The answers equal
    // check_ip's, since the cache is emptied whenever the lists change.
    std::optional<VpnMatch> check_per_packet(const platform::IpAddress& ip) const;

    std::optional<Clock::time_point> last_refresh() const;
    std::size_t range_count() const;
    std::size_t exact_count() const;
    std::size_t cache_size() const { return cache_.size(); }

    // Installs lists built elsewhere (the refresh's second half).
    void install(std::vector<std::pair<Ipv4Network, VpnMatch>> ranges,
                 std::unordered_map<std::uint32_t, VpnMatch> exact, Clock::time_point now);

private:
    struct CacheEntry {
        std::optional<VpnMatch> answer;
        Clock::time_point at;
    };
    struct Db;

    core::BlockingPool& pool_;
    VpnUrls urls_;
    // Addresses are mixed before sharding: the identity hash would give each shard one residue class.
    struct MixHash {
        std::size_t operator()(std::uint32_t ip) const noexcept {
            return static_cast<std::size_t>((std::uint64_t{ip} * 0x9E3779B97F4A7C15ull) >> 29);
        }
    };
    mutable core::ShardedMap<std::uint32_t, CacheEntry, MixHash> cache_;
    mutable std::atomic<std::uint64_t> stores_since_sweep_{0};
    mutable std::atomic<std::uint64_t> sweep_after_{8192};
    SnapshotCell<Db> db_;  // a check stores its answer in the cache while holding the read lock
    mutable std::shared_mutex refresh_mutex_;
    std::optional<Clock::time_point> last_refresh_;
};

}  // namespace corvantide::threat_intel
