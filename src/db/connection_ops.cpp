#include "db/connection_ops.hpp"

#include <chrono>

#include "core/time_text.hpp"
#include "db/pool.hpp"

namespace corvantide::db {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kInsertConnection =
    "INSERT INTO connections (src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, bytes_recv, "
    "started_at, ended_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kPurgeConnections = "DELETE FROM connections WHERE started_at < ?";

std::vector<Params> connection_params(std::vector<models::ConnectionRow> rows) {
    std::vector<Params> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
        if (r.bytes_sent == 0 && r.bytes_recv == 0) continue;
        out.push_back(Params{std::move(r.src_ip), std::move(r.dst_ip), r.src_port, r.dst_port, std::move(r.protocol),
                             std::move(r.process_name), r.bytes_sent, r.bytes_recv, std::move(r.started_at),
                             std::move(r.ended_at)});
    }
    return out;
}

Params cutoff_params(std::string cutoff) { return Params{std::move(cutoff)}; }

}  // namespace

asio::awaitable<core::Status> insert_connection_batch(Database& db, std::vector<models::ConnectionRow> rows) {
    std::vector<Params> batch = connection_params(std::move(rows));
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    auto job = [batch = std::move(batch)](Connection& c) -> core::Status {
        return in_transaction(c, [&batch](Connection& tx) -> core::Status {
            for (const Params& params : batch) {
                if (auto st = tx.execute(kInsertConnection, params); !st) return core::fail(st.error());
            }
            return {};
        });
    };
    core::Status st = co_await db.pool->run(std::move(job));
    co_return st;
}

asio::awaitable<core::Result<std::uint64_t>> purge_connections_before(Database& db, std::string cutoff) {
    auto job = [watch = db.connection_watch, cutoff = std::move(cutoff)](Connection& c) -> core::Result<std::uint64_t> {
        watch->delete_begins(cutoff);
        auto deleted = c.execute(kPurgeConnections, cutoff_params(cutoff));
        watch->delete_ends();
        return deleted;
    };
    co_return co_await db.pool->run(std::move(job));
}

asio::awaitable<core::Result<std::uint64_t>> purge_old_connections(Database& db, std::int64_t days) {
    const auto cutoff = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
                        std::chrono::hours(24 * days);
    co_return co_await purge_connections_before(db, core::rfc3339_db(cutoff));
}

}  // namespace corvantide::db
