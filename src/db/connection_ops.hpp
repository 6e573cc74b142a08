#pragma once

// Table `connections`: the finished flows that the 120-s connection flush writes in batches, the
// rows a stop set aside, and the purge of rows older than the retention.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/stop_signal.hpp"
#include "db/database.hpp"
#include "models/connection_row.hpp"

namespace corvantide::db {

// Where a batch goes: `connections`, or the table a stop sets aside what it has no time left to
// index (`connections_set_aside`, the same columns without the indexes, which cost four fifths of a
// row's write), moved into `connections` at the next start.
enum class Target { Connections, SetAside };

// Every row in one transaction, rows without a byte either way left out. The first failing
// statement rolls the whole batch back and is the result.
boost::asio::awaitable<core::Status> insert_connection_batch(Database& db, std::vector<models::ConnectionRow> rows,
                                                             Target target = Target::Connections);

// Moves the `most` oldest rows set aside into `connections`, in the order they were set aside, in one
// transaction (a move cut short leaves each row in one table or the other, never both); the number
// moved, 0 when none was left.
boost::asio::awaitable<core::Result<std::uint64_t>> move_set_aside_connections(Database& db, std::size_t most);

// Rows a move takes at a time: other writes wait for one move at most (a fifth of a second here).
inline constexpr std::size_t kSetAsideMoveRows = 20'000;

// Moves every row set aside into `connections`, `chunk` rows a transaction, until none is left or
// `stop` is requested (a stop's own writes then go first; the rest waits for the next start). The
// number moved, or the failure that ended the moves (those before it stay done).
boost::asio::awaitable<core::Result<std::uint64_t>> move_all_set_aside_connections(
    Database& db, const core::StopSignal& stop, std::size_t chunk = kSetAsideMoveRows);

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
