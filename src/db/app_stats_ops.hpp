#pragma once

// Table `app_stats`: one row per process name, written by the 60-s application-statistics flush.

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "db/database.hpp"
#include "models/app_stats_row.hpp"

namespace corvantide::db {

// Adds the row's four counters to the stored ones (a new row for a new name) and replaces
// unique_dests, entropy_avg and last_seen; exe_path, pid and first_seen keep the values of the
// row's first insert. The `store_app_stats` switch is the caller's to read.
boost::asio::awaitable<core::Status> upsert_app_stats(Database& db, const models::AppStatsRow& row);

}  // namespace corvantide::db
