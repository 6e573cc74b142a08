#pragma once

// Database compaction: once a day the connections older than 24 h are folded into
// `connection_summary` and deleted.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "db/database.hpp"

namespace corvantide::periodic {

struct CompactionOptions {
    std::chrono::nanoseconds period{std::chrono::hours(24)};
    std::int64_t age_hours = 24;
};

// One run with its log line.
boost::asio::awaitable<void> compaction_tick(db::Database& db, std::int64_t age_hours);

// Never returns.
boost::asio::awaitable<void> db_compaction_task(std::shared_ptr<db::Database> db, CompactionOptions options = {});

}  // namespace corvantide::periodic
