#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "threat_intel/abuse_ipdb.hpp"
#include "threat_intel/feeds.hpp"
#include "threat_intel/geoip.hpp"
#include "threat_intel/ipdb.hpp"
#include "threat_intel/nrd.hpp"
#include "threat_intel/store.hpp"
#include "threat_intel/vpn_intel.hpp"

namespace corvantide::core {
class BlockingPool;
}

namespace corvantide::threat_intel {

// What threat intelligence needs from the database: the `threat_intel` table. `IndicatorTable`
// implements it over the database; tests use an in-memory one.
class IndicatorDatabase {
public:
    virtual ~IndicatorDatabase() = default;

    // "SELECT * FROM threat_intel", every row as an entry (read leniently), in the order returned.
    virtual boost::asio::awaitable<core::Result<std::vector<models::IocEntry>>> load_threat_intel() = 0;

    // When the storage switch `store_threat_intel` is on: upserts each entry,
    // in order, inside one transaction, with `timestamp` as first_seen and last_seen; the first
    // failure rolls the whole merge back and is returned. When the switch is off: writes nothing and
    // succeeds. `entries` is borrowed for the duration of the call.
    virtual boost::asio::awaitable<core::Status> merge_threat_intel(std::span<const models::IocEntry> entries,
                                                                    std::string timestamp) = 0;
};

// RFC 3339 in UTC with the offset "+00:00" and 3, 6 or 9 fraction digits only when not zero.
std::string threat_intel_timestamp(std::chrono::system_clock::time_point time);

// Where everything comes from; the defaults are the public locations. Tests hand in loopback URLs
// and a temporary directory.
struct ThreatIntelConfig {
    std::optional<std::string> geoip_dir;      // CORVANTIDE_GEOIP_DIR; "." when absent
    std::optional<std::string> abuseipdb_key;  // ABUSEIPDB_API_KEY; no client when absent
    FeedUrls feeds{};
    VpnUrls vpn{};
    IpDbUrls ipdb{};
    std::string dbip_city_url{kDbIpCityLiteUrl};
    std::string nrd_url{kNrdUrl};
    std::string abuseipdb_base_url{kAbuseIpDbBaseUrl};
    // Where the background VPN list loader runs; the calling coroutine's executor when absent.
    std::optional<boost::asio::any_io_executor> background{};
};

// The one object through which the rest of the agent reaches threat intelligence.
class ThreatIntel {
public:
    // Builds every component in a fixed order; a failing step leaves only its feature empty or
    // absent, so this never returns an error. Spawns the first VPN list download on the calling
    // coroutine's executor and does not wait for it.
    static boost::asio::awaitable<core::Result<std::shared_ptr<ThreatIntel>>> create(
        std::shared_ptr<IndicatorDatabase> db, core::BlockingPool& pool, ThreatIntelConfig config = {});

    // Downloads the feeds, merges them into the table, reloads the whole table into the store and
    // returns the number of rows read back; a database error is returned and leaves the store as it was.
    boost::asio::awaitable<core::Result<std::size_t>> refresh_feeds();

    const std::shared_ptr<IocStore>& store() const noexcept { return store_; }
    const std::shared_ptr<GeoIp>& geoip() const noexcept { return geoip_; }
    const std::shared_ptr<VpnIntel>& vpn() const noexcept { return vpn_; }
    const std::shared_ptr<IndicatorDatabase>& db() const noexcept { return db_; }
    const std::shared_ptr<NrdDb>& nrd() const noexcept { return nrd_; }                // may be null
    const std::shared_ptr<AbuseIpDbClient>& abuse() const noexcept { return abuse_; }  // may be null

    ThreatIntel(std::shared_ptr<IocStore> store, std::shared_ptr<GeoIp> geoip, std::shared_ptr<VpnIntel> vpn,
                std::shared_ptr<IndicatorDatabase> db, std::shared_ptr<NrdDb> nrd,
                std::shared_ptr<AbuseIpDbClient> abuse, core::BlockingPool& pool, FeedUrls feeds);

private:
    std::shared_ptr<IocStore> store_;
    std::shared_ptr<GeoIp> geoip_;
    std::shared_ptr<VpnIntel> vpn_;
    std::shared_ptr<IndicatorDatabase> db_;
    std::shared_ptr<NrdDb> nrd_;
    std::shared_ptr<AbuseIpDbClient> abuse_;
    core::BlockingPool& pool_;
    FeedUrls feeds_;
};

// The start-up VPN list loader: one refresh, then it lets its handle go.
boost::asio::awaitable<void> threat_intel_refresh_vpn(std::shared_ptr<VpnIntel> vpn);

}  // namespace corvantide::threat_intel
