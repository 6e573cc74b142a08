#pragma once

// Table `traceroute_cache`: the latest traced route of each target, one row per hop; and the choice of
// the background trace's targets from `connections`.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "db/database.hpp"
#include "models/traceroute_hop.hpp"

namespace corvantide::db {

// Replaces the target's rows with `hops` while `store_traceroutes` is on (nothing is touched while it is
// off). The delete and the inserts are one transaction, so a failure leaves the earlier route whole
// rather than a route cut short.
boost::asio::awaitable<core::Status> store_traceroute_cache(Database& db, std::string target,
                                                            std::vector<models::TracerouteHop> hops);

struct CachedRoute {
    std::vector<models::TracerouteHop> hops;  // in hop_index order
    std::string cached_at;                    // the first row's text as stored; empty without rows
};

boost::asio::awaitable<core::Result<CachedRoute>> load_traceroute_cache(Database& db, std::string target);

// Distinct destinations of `connections` that begin with none of the private, loopback and link-local
// text prefixes, in the database's order, keeping those `eligible` accepts until `limit` are found.
boost::asio::awaitable<core::Result<std::vector<std::string>>> select_traceroute_targets(
    Database& db, std::size_t limit, std::function<bool(std::string_view)> eligible);

}  // namespace corvantide::db
