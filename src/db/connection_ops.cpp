/*
 * Writes finished flows in bulk, moves the rows set aside into the main table, and purges old
 * ones. Each operation is a job handed to the writer pool; inserts and moves run in a transaction
 * of their own. A batch is filtered, then cut into full groups and single rows that share one
 * binding routine. The purge brackets its delete with marks on the connection watch, so that
 * readers keeping figures over the table learn of it.
 */
#include "db/connection_ops.hpp"

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/time_text.hpp"
#include "db/pool.hpp"

namespace corvantide::db {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kColumns =
    "src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, bytes_recv, started_at, ended_at";

// Rows go in groups of this many per statement: one run of the statement keeps the table's and the
// indexes' cursors where the previous row left them, where a run per row sought each one afresh.
constexpr std::size_t kRowsPerInsert = 64;

// One row gives 10 placeholders, a group of 64 gives 640; bind_row relies on that layout of ten
// per row.
std::string insert_of(std::string_view table, std::size_t rows) {
    std::string sql = fmt::format("INSERT INTO {} ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", table, kColumns);
    for (std::size_t i = 1; i < rows; ++i) sql += ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    return sql;
}

// The statements of one table: a group of rows and a single one.
struct InsertInto {
    std::string grouped;
    std::string single;
};

// Both pairs are built once and live until the program ends, which lets a queued job hold a plain
// reference to its statements.
const InsertInto& insert_into(Target target) {
    static const InsertInto connections{insert_of("connections", kRowsPerInsert), insert_of("connections", 1)};
    static const InsertInto set_aside{insert_of("connections_set_aside", kRowsPerInsert),
                                      insert_of("connections_set_aside", 1)};
    return target == Target::SetAside ? set_aside : connections;
}

constexpr std::string_view kPurgeConnections = "DELETE FROM connections WHERE started_at < ?";

// The rowid of the last of the `?` oldest rows set aside; none when there are none.
constexpr std::string_view kLastOfTheOldestSetAside =
    "SELECT MAX(r) FROM (SELECT rowid AS r FROM connections_set_aside ORDER BY rowid LIMIT ?)";
// The rowid is not among the copied columns, so moved rows get new ids in `connections`; the ORDER
// BY makes those follow the order in which the rows were set aside.
const std::string kMoveSetAside = fmt::format(
    "INSERT INTO connections ({0}) SELECT {0} FROM connections_set_aside WHERE rowid <= ? ORDER BY rowid", kColumns);
constexpr std::string_view kDeleteMovedSetAside = "DELETE FROM connections_set_aside WHERE rowid <= ?";

bool has_bytes(const models::ConnectionRow& r) { return r.bytes_sent != 0 || r.bytes_recv != 0; }

// The ten values of `r` from placeholder `first` on; the texts stay the row's own until the step.
core::Status bind_row(Statement& st, int first, const models::ConnectionRow& r) {
    const int i = first;
    core::Status ok;
    // Keeps the first failure only: later binds still run, but their errors do not replace it.
    const auto check = [&](core::Status s) {
        if (ok && !s) ok = std::move(s);
    };
    check(st.bind_text_view(i, r.src_ip));
    check(st.bind_text_view(i + 1, r.dst_ip));
    check(st.bind_int(i + 2, r.src_port));
    check(st.bind_int(i + 3, r.dst_port));
    check(st.bind_text_view(i + 4, r.protocol));
    check(st.bind_text_view(i + 5, r.process_name));
    check(st.bind_int(i + 6, r.bytes_sent));
    check(st.bind_int(i + 7, r.bytes_recv));
    check(st.bind_text_view(i + 8, r.started_at));
    check(st.bind_text_view(i + 9, r.ended_at));
    return ok;
}

// `rows` must hold as many rows as `sql` has groups of placeholders, 64 or 1 here. The rows must
// also stay alive and unchanged until the step, because the texts are bound as views.
core::Status run_insert(Connection& c, std::string_view sql, std::span<const models::ConnectionRow* const> rows) {
    auto stmt = c.prepare_cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // Placeholders count from 1: row 0 takes 1 to 10, row 1 takes 11 to 20, and row 63 takes
        // 631 to 640.
        if (auto st = bind_row(**stmt, static_cast<int>(k * 10 + 1), *rows[k]); !st) return st;
    }
    if (auto done = (*stmt)->step(); !done) return std::unexpected(std::move(done.error()));
    return {};
}

Params cutoff_params(std::string cutoff) { return Params{std::move(cutoff)}; }

}  // namespace

asio::awaitable<core::Status> insert_connection_batch(Database& db, std::vector<models::ConnectionRow> rows,
                                                      Target target) {
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    auto job = [rows = std::move(rows), &sql = insert_into(target)](Connection& c) -> core::Status {
        // Pointers rather than copies of the rows; they stay valid because the job owns `rows` and
        // does not alter it while it runs.
        std::vector<const models::ConnectionRow*> kept;
        kept.reserve(rows.size());
        for (const auto& r : rows)
            if (has_bytes(r)) kept.push_back(&r);
        return in_transaction(c, [&kept, &sql](Connection& tx) -> core::Status {
            const std::span<const models::ConnectionRow* const> all(kept);
            std::size_t at = 0;
            // With 150 rows kept, two groups bring `at` to 128 and the loop below writes the other
            // 22 singly. Adding to `at`, rather than subtracting 64 from the size, keeps the
            // unsigned arithmetic from wrapping on a batch under 64.
            for (; at + kRowsPerInsert <= all.size(); at += kRowsPerInsert) {
                if (auto st = run_insert(tx, sql.grouped, all.subspan(at, kRowsPerInsert)); !st) return st;
            }
            for (; at < all.size(); ++at) {
                if (auto st = run_insert(tx, sql.single, all.subspan(at, 1)); !st) return st;
            }
            return {};
        });
    };
    core::Status st = co_await db.pool->run(std::move(job));
    co_return st;
}

asio::awaitable<core::Result<std::uint64_t>> move_set_aside_connections(Database& db, std::size_t most) {
    auto job = [most](Connection& c) -> core::Result<std::uint64_t> {
        return in_transaction(c, [most](Connection& tx) -> core::Result<std::uint64_t> {
            auto last = tx.fetch_optional(kLastOfTheOldestSetAside, Params{static_cast<std::int64_t>(most)});
            if (!last) return std::unexpected(std::move(last.error()));
            // MAX over no rows still returns one row, holding NULL, so an empty table shows up
            // here as a null pointer and not as a missing row.
            const auto upto = *last ? (**last)[0].as_int() : nullptr;
            if (upto == nullptr) return 0;
            // Both statements use this rowid as their bound, not a count, so they cover the same
            // rows even where rowids have gaps: with 5, 6 and 9 set aside and `most` 2, the bound
            // is 6 and row 9 stays.
            const Params bound{*upto};
            auto moved = tx.execute(kMoveSetAside, bound);
            if (!moved) return moved;
            // A failure here must reach in_transaction as an error, or the copies would be
            // committed while the originals remain.
            if (auto gone = tx.execute(kDeleteMovedSetAside, bound); !gone) return gone;
            return moved;
        });
    };
    co_return co_await db.pool->run(std::move(job));
}

asio::awaitable<core::Result<std::uint64_t>> move_all_set_aside_connections(Database& db, const core::StopSignal& stop,
                                                                            std::size_t chunk) {
    std::uint64_t total = 0;
    // The stop is looked at between chunks only; a chunk already under way runs to its end.
    while (!stop.requested()) {
        auto moved = co_await move_set_aside_connections(db, chunk);
        if (!moved) co_return moved;
        // The end shows as a move of 0 rows: 45,000 rows in chunks of 20,000 take moves of 20,000,
        // 20,000 and 5,000, then an empty one. A `chunk` of 0 also ends here, with nothing moved.
        if (*moved == 0) break;
        total += *moved;
    }
    co_return total;
}

asio::awaitable<core::Status> begin_stop_writes(Database& db) {
    // SQLite keeps this setting per connection, so it holds for the writer connection that ran it
    // and not for one opened later.
    co_return co_await db.pool->execute_batch("PRAGMA wal_autocheckpoint = 0");
}

asio::awaitable<core::Result<std::uint64_t>> purge_connections_before(Database& db, std::string cutoff) {
    auto job = [watch = db.connection_watch, cutoff = std::move(cutoff)](Connection& c) -> core::Result<std::uint64_t> {
        // Passes a copy, as the statement below needs the same text. The announcement has to come
        // before the delete commits.
        watch->delete_begins(cutoff);
        auto deleted = c.execute(kPurgeConnections, cutoff_params(cutoff));
        // Also runs when the delete failed; otherwise the ended count would stay behind.
        watch->delete_ends();
        return deleted;
    };
    co_return co_await db.pool->run(std::move(job));
}

asio::awaitable<core::Result<std::uint64_t>> purge_old_connections(Database& db, std::int64_t days) {
    // A day is a flat 24 hours here: 7 days are 168 hours back from now, whatever the local
    // calendar does.
    const auto cutoff = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
                        std::chrono::hours(24 * days);
    co_return co_await purge_connections_before(db, core::rfc3339_db(cutoff));
}

}  // namespace corvantide::db
