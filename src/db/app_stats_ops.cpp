/*
 * Merges one process's traffic figures into its stored totals with a single upsert. The row
 * becomes positional parameters, and the statement's conflict clause decides what is summed and
 * what is replaced.
 */
#include "db/app_stats_ops.hpp"

#include "db/pool.hpp"

namespace corvantide::db {

namespace {

// A bare column on the right is the stored value, excluded.x the incoming one: 100 bytes_sent
// stored and 40 arriving give 140, while unique_dests 5 then 3 gives 3. The conflict target needs
// a unique key on process_name.
constexpr std::string_view kUpsertAppStats =
    "INSERT INTO app_stats (process_name, exe_path, pid, bytes_sent, bytes_recv, packets_sent, packets_recv, "
    "unique_dests, entropy_avg, first_seen, last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(process_name) DO UPDATE SET bytes_sent = bytes_sent + excluded.bytes_sent, "
    "bytes_recv = bytes_recv + excluded.bytes_recv, packets_sent = packets_sent + excluded.packets_sent, "
    "packets_recv = packets_recv + excluded.packets_recv, unique_dests = excluded.unique_dests, "
    "entropy_avg = excluded.entropy_avg, last_seen = excluded.last_seen";

// Built outside the coroutine: g++ 12 mishandles initializer lists inside coroutine bodies.
Params app_stats_params(const models::AppStatsRow& r) {
    // Values bind by position, so this order must follow the statement's column list.
    return Params{r.process_name, r.exe_path,     r.pid,         r.bytes_sent, r.bytes_recv, r.packets_sent,
                  r.packets_recv, r.unique_dests, r.entropy_avg, r.first_seen, r.last_seen};
}

}  // namespace

boost::asio::awaitable<core::Status> upsert_app_stats(Database& db, const models::AppStatsRow& row) {
    Params params = app_stats_params(row);
    auto done = co_await db.pool->execute(std::string(kUpsertAppStats), std::move(params));
    if (!done) co_return core::fail(done.error());
    co_return core::Status{};
}

}  // namespace corvantide::db
