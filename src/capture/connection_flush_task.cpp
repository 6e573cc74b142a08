#include "capture/connection_flush_task.hpp"

#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/spawn.hpp"
#include "db/connection_ops.hpp"
#include "db/database.hpp"

namespace corvantide::capture {

namespace {
constexpr std::string_view kTarget = "corvantide_agent::capture";
// Below this many flows the table's memory is not worth a rehash.
constexpr std::size_t kCompactFrom = 65536;

// One chunk's batch on its way to the database, written while the next chunk is taken and observed:
// the database's thread and the flush's then work at once, where one waited for the other.
struct BatchWrite {
    core::JoinHandle task;
    std::shared_ptr<core::Status> written;
    // The rows again, for a retry when the write fails.
    std::vector<models::ConnectionRow> rows;
    std::size_t records = 0;
};

BatchWrite start_write(ConnectionStore& store, std::vector<models::ConnectionRow> rows, std::size_t records,
                       bool set_aside, const boost::asio::any_io_executor& executor) {
    BatchWrite w;
    w.written = std::make_shared<core::Status>();
    w.records = records;
    w.rows = rows;
    // The store outlives the write: every write is awaited before the chunks' run ends.
    auto job = [](ConnectionStore& s, std::vector<models::ConnectionRow> batch, bool aside,
                  std::shared_ptr<core::Status> out) -> boost::asio::awaitable<void> {
        // Two statements, not a conditional of two co_awaits, which g++ 12 compiles wrongly.
        if (aside)
            *out = co_await s.set_aside_connection_batch(std::move(batch));
        else
            *out = co_await s.insert_connection_batch(std::move(batch));
    };
    w.task = core::spawn(executor, job(store, std::move(rows), set_aside, w.written));
    return w;
}

// When the stop's writes go aside instead of into `connections`; none outside a stop.
struct SetAsideFrom {
    core::SteadyNow clock;
    std::chrono::steady_clock::time_point from;
    bool now() const { return clock() >= from; }
};

// False when the write failed; its rows then wait for the next write.
boost::asio::awaitable<bool> end_write(BatchWrite& w, ConnectionFlush& flush) {
    const core::TaskOutcome outcome = co_await w.task.wait();
    if (outcome.kind != core::TaskOutcome::Kind::Finished) *w.written = core::fail(outcome.reason);
    if (!*w.written) {
        CVT_DEBUG(kTarget, "insert_connection_batch failed: {}", w.written->error().message());
        flush.requeue(std::move(w.rows));
        co_return false;
    }
    CVT_DEBUG(kTarget, "💾 {} connexions expirées flushées en DB (batch)", w.records);
    co_return true;
}

// Flows that never reach `connections` are said so, at most once per wake of the task (a second):
// the bound's list of ended flows overflowed because the flush fell behind, or a database that kept
// failing pushed the oldest rows of its retries out.
void report_lost_flows(const FlowTable& flows, const ConnectionFlush& flush, std::uint64_t& reported) {
    const std::uint64_t lost = flows.ended_dropped() + flush.retry_dropped();
    if (lost <= reported) return;
    CVT_WARN(kTarget, "📉 Connexions: {} flux perdus avant écriture en DB (écriture en retard ou en échec)",
             lost - reported);
    reported = lost;
}

// The first chunk and every later one: each is observed, and its batch written (one write at a time,
// in order) while the next one is taken from the table. A failed write ends the run: what it did not
// take stays in the table for the next cycle instead of piling up behind a database that refuses it.
boost::asio::awaitable<void> hand_on_all(ConnectionFlush::Cycle first, FlowTable& flows, ConnectionStore& store,
                                         ConnectionFlush& flush, const ConnectionFlushOptions& options,
                                         const std::optional<SetAsideFrom>& set_aside = std::nullopt) {
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<BatchWrite> writing;
    for (ConnectionFlush::Cycle chunk = std::move(first);;) {
        if (options.observe)
            for (const auto& record : chunk.expired) options.observe(record);
        if (writing) {
            const bool written = co_await end_write(*writing, flush);
            writing.reset();
            if (!written) {
                // This chunk was taken already: its rows wait with the failed ones.
                if (chunk.batch) flush.requeue(std::move(*chunk.batch));
                co_return;
            }
        }
        if (chunk.batch && co_await store.store_connections())
            writing = start_write(store, std::move(*chunk.batch), chunk.batch_records, set_aside && set_aside->now(),
                                  executor);
        if (!chunk.more) break;
        // A large expiry must not hold the runtime thread from start to end.
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        chunk = flush.next_chunk(flows);
    }
    if (writing) (void)co_await end_write(*writing, flush);
}
}  // namespace

boost::asio::awaitable<void> connection_flush_task(std::shared_ptr<FlowTable> flows,
                                                   std::shared_ptr<ConnectionStore> store,
                                                   std::shared_ptr<ConnectionFlush> flush,
                                                   ConnectionFlushOptions options) {
    if (!options.monotonic) options.monotonic = [] { return std::chrono::steady_clock::now(); };
    if (!options.wall) options.wall = [] { return std::chrono::system_clock::now(); };
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    auto next = std::chrono::steady_clock::now();
    std::size_t peak = flows->size();
    std::uint64_t lost_reported = 0;
    for (std::uint64_t done = 0; options.max_cycles == 0 || done < options.max_cycles; ++done) {
        for (;;) {
            const auto wake = std::min(next, std::chrono::steady_clock::now() + options.ended_check);
            if (options.finish) {
                if (co_await options.finish->sleep_until(wake)) {
                    const SetAsideFrom set_aside{options.monotonic, options.monotonic() + options.stop_indexed_writes};
                    co_await store->begin_stop_writes();
                    co_await hand_on_all(flush->finish(*flows, options.wall(), options.monotonic()), *flows, *store,
                                         *flush, options, set_aside);
                    co_return;
                }
            } else {
                timer.expires_at(wake);
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            if (wake >= next) break;
            peak = std::max(peak, flows->size() + flows->ended_count());
            report_lost_flows(*flows, *flush, lost_reported);
            if (flows->ended_count() == 0) continue;
            co_await hand_on_all(flush->take_ended(*flows, options.wall(), options.monotonic()), *flows, *store, *flush,
                                 options);
        }
        next += options.period;
        const bool last = options.last_cycle && options.last_cycle();

        peak = std::max(peak, flows->size() + flows->ended_count());
        // A last cycle leaves nothing pending: the task ends with it.
        auto cycle = flush->run_cycle(*flows, options.wall(), options.monotonic(), last);
        const std::optional<std::string> purge_before = cycle.purge_before;
        co_await hand_on_all(std::move(cycle), *flows, *store, *flush, options);
        report_lost_flows(*flows, *flush, lost_reported);
        if (purge_before) {
            auto purged = co_await store->purge_connections_before(*purge_before);
            if (purged && *purged > 0)
                CVT_DEBUG(kTarget, "🧽 Purge connexions anciennes: {} lignes supprimées", *purged);
        }
        const std::size_t active = flows->size();
        if (peak >= kCompactFrom && active < peak / 2) {
            flows->compact();
            if (options.release_memory) options.release_memory();
            peak = active;
        }
        CVT_DEBUG(kTarget, "🧹 Connexions actives: {}", active);
        if (last) break;
    }
}

boost::asio::awaitable<bool> DatabaseConnectionStore::store_connections() {
    co_return co_await db_->storage_switch(&models::StorageConfig::store_connections);
}

boost::asio::awaitable<core::Status> DatabaseConnectionStore::insert_connection_batch(
    std::vector<models::ConnectionRow> rows) {
    co_return co_await db::insert_connection_batch(*db_, std::move(rows));
}

boost::asio::awaitable<core::Status> DatabaseConnectionStore::set_aside_connection_batch(
    std::vector<models::ConnectionRow> rows) {
    co_return co_await db::insert_connection_batch(*db_, std::move(rows), db::Target::SetAside);
}

boost::asio::awaitable<void> DatabaseConnectionStore::begin_stop_writes() {
    // Without it the stop writes as fast as the regular flush does.
    (void)co_await db::begin_stop_writes(*db_);
}

boost::asio::awaitable<core::Result<std::uint64_t>> DatabaseConnectionStore::purge_connections_before(
    std::string cutoff) {
    co_return co_await db::purge_connections_before(*db_, std::move(cutoff));
}

}  // namespace corvantide::capture
