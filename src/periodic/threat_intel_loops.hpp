#pragma once

// The threat-intelligence loops: the hourly feed and six-hourly VPN list reloads, and the hourly
// upsert of feed addresses into `threat_ips` for the world map.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "db/database.hpp"
#include "db/threat_ip_ops.hpp"
#include "threat_intel/geoip.hpp"
#include "threat_intel/store.hpp"
#include "threat_intel/threat_intel.hpp"

namespace corvantide::periodic {

struct RefreshOptions {
    std::chrono::nanoseconds feed_period{std::chrono::seconds(3600)};
    std::chrono::nanoseconds vpn_period{std::chrono::seconds(21600)};
    std::chrono::nanoseconds initial_delay{std::chrono::seconds(10)};
};

// Never returns. Neither reload runs at start: the first feed reload comes one feed period after
// start, the first VPN reload one VPN period after; when both are due, the order is random.
boost::asio::awaitable<void> refresh_threat_intel_loop(std::shared_ptr<threat_intel::ThreatIntel> intel,
                                                       RefreshOptions options = {});

// Downloads the block-list feeds; never fails (a failed feed is left out).
using FeedFetcher = std::function<boost::asio::awaitable<std::vector<models::IocEntry>>()>;

struct UpsertOptions {
    std::chrono::nanoseconds period{std::chrono::seconds(3600)};
    std::size_t max_entries = 2000;
};

// The row written for one feed entry: the country of the address before any "/", "XX" when it has
// none or the text is no address; critical is written as "high".
db::ThreatIpRow threat_ip_row(const models::IocEntry& entry, const threat_intel::GeoIp& geoip);

// One cycle: fetch, log, write the first `max_entries` entries in order.
boost::asio::awaitable<void> upsert_cycle(const threat_intel::GeoIp& geoip, db::Database& db, FeedFetcher& fetch,
                                          std::size_t max_entries);

// Never returns; the first cycle runs at once.
boost::asio::awaitable<void> upsert_threat_ips(std::shared_ptr<threat_intel::GeoIp> geoip,
                                               std::shared_ptr<db::Database> db, FeedFetcher fetch,
                                               UpsertOptions options = {});

}  // namespace corvantide::periodic
