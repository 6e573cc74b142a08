#pragma once

// The route to one address (from the cache or traced), and the GeoIP database updater's run and status.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "api/router.hpp"

namespace corvantide::api {

// GET /api/traceroute/:ip, POST /api/geoipupdate/run and GET /api/geoipupdate/status.
std::vector<NamedHandler> traceroute_geoipupdate_handlers();

}  // namespace corvantide::api
