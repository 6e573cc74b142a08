/*
 * Replaces old connection rows by per-group totals, inside one job on the pool. The job announces
 * its cutoff to the connection watch, then groups, inserts the summaries and deletes in one
 * transaction, and finally marks the delete as ended. The hour-based entry only turns an age into
 * the text cutoff.
 */
#include "db/compaction_ops.hpp"

#include <chrono>
#include <vector>

#include "core/time_text.hpp"
#include "db/pool.hpp"

namespace corvantide::db {

namespace {

// A flow without an end counts with its start in last_seen, so a group of open flows still gets a
// time.
constexpr std::string_view kSelectGroups =
    "SELECT dst_ip, process_name, protocol, COUNT(*) AS conn_count, SUM(bytes_sent) AS bytes_sent, "
    "SUM(bytes_recv) AS bytes_recv, MIN(started_at) AS first_seen, MAX(COALESCE(ended_at, started_at)) AS last_seen "
    "FROM connections WHERE started_at < ? GROUP BY dst_ip, process_name, protocol";

constexpr std::string_view kInsertSummary =
    "INSERT INTO connection_summary (dst_ip, process_name, protocol, conn_count, bytes_sent, bytes_recv, first_seen, "
    "last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kDeleteOld = "DELETE FROM connections WHERE started_at < ?";

// GROUP BY puts NULL names in one group of their own; its summary stores "" instead of NULL.
Value text_or_empty(const Value& v) {
    if (const std::string* s = v.as_text()) return *s;
    return std::string();
}

// SUM gives NULL when a group holds only NULLs; that becomes 0.
Value int_or_zero(const Value& v) {
    if (const std::int64_t* i = v.as_int()) return *i;
    return std::int64_t{0};
}

}  // namespace

boost::asio::awaitable<core::Result<std::uint64_t>> compact_connections_before(Database& db, std::string cutoff) {
    auto job = [watch = db.connection_watch, cutoff = std::move(cutoff)](Connection& c) -> core::Result<std::uint64_t> {
        const Params by_cutoff{cutoff};
        // Must precede the transaction: a reader could otherwise see rows gone with no delete
        // announced.
        watch->delete_begins(cutoff);
        // A write transaction from the start: rows the capture side inserts meanwhile wait for
        // the commit, so the delete removes exactly the rows the read summarised.
        auto deleted = in_transaction(
            c,
            [&by_cutoff](Connection& tx) -> core::Result<std::uint64_t> {
                auto groups = tx.fetch_all(kSelectGroups, by_cutoff);
                if (!groups) return std::unexpected(groups.error());
                // With nothing to fold, neither table is written, yet the watch still counts this
                // delete.
                if (groups->empty()) return std::uint64_t{0};
                for (const Row& g : *groups) {
                    const Params summary{text_or_empty(g[0]), text_or_empty(g[1]), text_or_empty(g[2]),
                                         int_or_zero(g[3]),   int_or_zero(g[4]),   int_or_zero(g[5]),
                                         text_or_empty(g[6]), text_or_empty(g[7])};
                    if (auto st = tx.execute(kInsertSummary, summary); !st) return std::unexpected(st.error());
                }
                return tx.execute(kDeleteOld, by_cutoff);
            },
            "BEGIN IMMEDIATE");
        // Reached after a failed transaction too, since the error comes back as a value; the ended
        // count thus keeps up with the announced one.
        watch->delete_ends();
        return deleted;
    };
    co_return co_await db.pool->run(std::move(job));
}

boost::asio::awaitable<core::Result<std::uint64_t>> compact_connections(Database& db, std::int64_t hours) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // The comparison is strict, so a row started exactly at the cutoff stays.
    co_return co_await compact_connections_before(db, core::rfc3339_db(now - std::chrono::hours(hours)));
}

}  // namespace corvantide::db
