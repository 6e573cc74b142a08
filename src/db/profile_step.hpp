#pragma once

#include <boost/asio/awaitable.hpp>

#include "models/settings.hpp"

namespace corvantide::db {

class Database;

// The profile step of start-up: the stored profile or, on any failure, silently the default;
// logs the kind and level, sets SAMPLING_RATIO and returns the shared handle. Cannot fail.
boost::asio::awaitable<models::ProfileHandle> load_profile_step(Database& db);

}  // namespace corvantide::db
