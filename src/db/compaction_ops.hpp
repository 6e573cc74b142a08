#pragma once

// Folding old rows of `connections` into `connection_summary`.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "db/database.hpp"

namespace corvantide::db {

// Summarises the connections that started more than `hours` ago (one row per destination,
// process and protocol) and deletes them; gives the number of rows deleted. The read, the
// summaries and the delete form one transaction, so a row is deleted only when it was summarised,
// and a failing statement leaves both tables as they were.
boost::asio::awaitable<core::Result<std::uint64_t>> compact_connections(Database& db, std::int64_t hours);

// The same with the cut-off given as stored text ("+00:00" form); rows whose started_at sorts
// before it are folded.
boost::asio::awaitable<core::Result<std::uint64_t>> compact_connections_before(Database& db, std::string cutoff);

}  // namespace corvantide::db
