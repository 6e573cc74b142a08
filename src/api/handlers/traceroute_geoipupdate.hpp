#pragma once

// The route to one address (from the cache or traced), and the GeoIP database updater's run and status.

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "api/router.hpp"

namespace corvantide::api {

// GET /api/traceroute/:ip
boost::asio::awaitable<Response> traceroute_ip(RouteContext& ctx);
// POST /api/geoipupdate/run
boost::asio::awaitable<Response> trigger_geoipupdate(RouteContext& ctx);
// GET /api/geoipupdate/status
boost::asio::awaitable<Response> geoipupdate_status(RouteContext& ctx);

}  // namespace corvantide::api
