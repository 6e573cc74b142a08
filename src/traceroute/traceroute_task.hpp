#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvantide::db {
class Database;
}
namespace corvantide::threat_intel {
class GeoIp;
}

namespace corvantide::traceroute {

inline constexpr std::size_t kTargetsPerTick = 50;

// Whether the background task traces a destination: an address that is not loopback, private
// (10/8, 172.16/12, 192.168/16, fc00::/7), link-local, shared (100.64/10) or multicast.
bool is_background_target(std::string_view text);

class TracerouteRunner;

// One pass: up to 50 destinations of `connections` traced one after the other, each route cached.
boost::asio::awaitable<void> trace_connection_targets(std::shared_ptr<db::Database> db,
                                                      std::shared_ptr<threat_intel::GeoIp> geoip,
                                                      TracerouteRunner& runner);

// Every 600 s from start, for the life of the program. `runner` must not be null; sharing it with the
// API keeps both within its limit of runs at once.
boost::asio::awaitable<void> traceroute_task(std::shared_ptr<db::Database> db,
                                             std::shared_ptr<threat_intel::GeoIp> geoip,
                                             std::shared_ptr<TracerouteRunner> runner);

}  // namespace corvantide::traceroute
