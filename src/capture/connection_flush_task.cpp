#include "capture/connection_flush_task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "db/connection_ops.hpp"
#include "db/database.hpp"

namespace corvantide::capture {

namespace {
constexpr std::string_view kTarget = "corvantide_agent::capture";
// Below this many flows the table's memory is not worth a rehash.
constexpr std::size_t kCompactFrom = 65536;

boost::asio::awaitable<void> hand_on(ConnectionFlush::Cycle& cycle, ConnectionStore& store, ConnectionFlush& flush,
                                     const ConnectionFlushOptions& options) {
    if (options.observe)
        for (const auto& record : cycle.expired) options.observe(record);
    if (!cycle.batch) co_return;
    if (!co_await store.store_connections()) co_return;
    std::vector<models::ConnectionRow> rows = *cycle.batch;
    auto written = co_await store.insert_connection_batch(std::move(rows));
    if (!written) {
        CVT_DEBUG(kTarget, "insert_connection_batch failed: {}", written.error().message());
        flush.requeue(std::move(*cycle.batch));
    } else {
        CVT_DEBUG(kTarget, "💾 {} connexions expirées flushées en DB (batch)", cycle.batch_records);
    }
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
    for (std::uint64_t done = 0; options.max_cycles == 0 || done < options.max_cycles; ++done) {
        for (;;) {
            const auto wake = std::min(next, std::chrono::steady_clock::now() + options.ended_check);
            if (options.finish) {
                if (co_await options.finish->sleep_until(wake)) {
                    auto last = flush->finish(*flows, options.wall(), options.monotonic());
                    co_await hand_on(last, *store, *flush, options);
                    co_return;
                }
            } else {
                timer.expires_at(wake);
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            if (wake >= next) break;
            peak = std::max(peak, flows->size() + flows->ended_count());
            if (flows->ended_count() == 0) continue;
            auto ended = flush->take_ended(*flows, options.wall(), options.monotonic());
            co_await hand_on(ended, *store, *flush, options);
        }
        next += options.period;
        const bool last = options.last_cycle && options.last_cycle();

        peak = std::max(peak, flows->size() + flows->ended_count());
        auto cycle = flush->run_cycle(*flows, options.wall(), options.monotonic());
        co_await hand_on(cycle, *store, *flush, options);
        if (cycle.purge_before) {
            auto purged = co_await store->purge_connections_before(*cycle.purge_before);
            if (purged && *purged > 0) CVT_DEBUG(kTarget, "🧽 Purge connexions anciennes: {} lignes supprimées", *purged);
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

boost::asio::awaitable<core::Result<std::uint64_t>> DatabaseConnectionStore::purge_connections_before(
    std::string cutoff) {
    co_return co_await db::purge_connections_before(*db_, std::move(cutoff));
}

}  // namespace corvantide::capture
