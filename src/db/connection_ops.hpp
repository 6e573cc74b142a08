#pragma once

// Table `connections`: the finished flows that the 120-s connection flush writes in batches, and
// the purge of rows older than the retention.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "db/database.hpp"
#include "models/connection_row.hpp"

namespace corvantide::db {

// Every row in one transaction, rows without a byte either way left out. The first failing
// statement rolls the whole batch back and is the result.
boost::asio::awaitable<core::Status> insert_connection_batch(Database& db, std::vector<models::ConnectionRow> rows);

// For the writes of a stop, the last the process makes: the writer stops copying the journal back
// into the database file as it grows. Those copies (and the syncs that go with them) took a third of
// a million-flow stop; the journal holds every commit all the same, and the next start copies it
// back. A failure leaves the writer as it was.
boost::asio::awaitable<core::Status> begin_stop_writes(Database& db);

// Deletes the rows whose started_at text sorts before `cutoff`; the number deleted.
boost::asio::awaitable<core::Result<std::uint64_t>> purge_connections_before(Database& db, std::string cutoff);
// The same with the cutoff `days` before now.
boost::asio::awaitable<core::Result<std::uint64_t>> purge_old_connections(Database& db, std::int64_t days);

}  // namespace corvantide::db
