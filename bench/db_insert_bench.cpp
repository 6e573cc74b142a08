// Rows per second of the connection flush's shape of write: 3,000 rows into `connections`
// inside one transaction, one prepared statement reused for every row, through the pool.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "await_on.hpp"
#include "core/async_rwlock.hpp"
#include "db/database.hpp"
#include "platform/data_protection.hpp"
#include "db/pool.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvantide;

// Sets up a scratch database in the temporary directory, then times one job per benchmark
// iteration. The job is handed to the pool and awaited through the local io_context, so the figure
// includes the handover as well as the inserts. Each batch commits its rows, so the table grows
// during the run: ten iterations leave 30,000 rows in it.
constexpr int kRows = 3000;
constexpr const char* kInsert =
    "INSERT INTO connections (src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, bytes_recv, "
    "started_at, ended_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

using bench::await_on;

// A row that fails to bind or step rolls the batch back, and the caller gets that row's error, not
// the result of the ROLLBACK. `round` only shifts bytes_recv: 64000 in the first batch, 64001 in
// the second.
core::Status insert_batch(db::Connection& c, int round) {
    if (auto st = c.execute_batch("BEGIN"); !st) return st;
    auto stmt = c.prepare_cached(kInsert);
    if (!stmt) return std::unexpected(stmt.error());
    db::Params p;
    p.reserve(10);
    for (int i = 0; i < kRows; ++i) {
        p.clear();
        p.emplace_back("192.168.1.10");
        p.emplace_back("93.184.216.34");
        p.emplace_back(40000 + i % 20000);
        p.emplace_back(443);
        p.emplace_back("TCP");
        p.emplace_back("firefox");
        p.emplace_back(1200 + i);
        p.emplace_back(64000 + round);
        p.emplace_back("2026-12-15T10:00:00.123+00:00");
        p.emplace_back("2026-12-15T10:02:00+00:00");
        auto bound = (*stmt)->bind(p);
        // A failed bind is folded into the step's result type, so the statement is reset on either
        // path and one check afterwards handles both errors.
        auto r = bound ? (*stmt)->step() : core::Result<bool>(std::unexpected(bound.error()));
        (*stmt)->reset();
        if (!r) {
            (void)c.execute_batch("ROLLBACK");
            return std::unexpected(r.error());
        }
    }
    return c.execute_batch("COMMIT");
}

void BM_ConnectionsBatchInsert(benchmark::State& state) {
    // The process id in the name keeps simultaneous runs in separate directories.
    const auto dir = std::filesystem::temp_directory_path() / ("cvt-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    asio::io_context io;
    auto storage = std::make_shared<core::AsyncRwLock<models::StorageConfig>>();
    auto opened = await_on(io, db::Database::open((dir / "corvantide.db").string(), storage,
                                                  platform::make_user_data_protection(dir / "keys")));
    if (!opened || !await_on(io, (*opened)->init_schema())) {
        state.SkipWithError("cannot open the database");
        return;
    }
    auto database = *opened;
    int round = 0;
    for (auto _ : state) {
        auto job = [r = round++](db::Connection& c) { return insert_batch(c, r); };
        auto st = await_on(io, database->pool->run(std::move(job)));
        if (!st) {
            state.SkipWithError(st.error().message().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kRows),
                                                  benchmark::Counter::kIsRate);
    database.reset();
    std::filesystem::remove_all(dir);
}
// With real time the row rate also counts time spent waiting for the job, not just this thread's
// CPU time.
BENCHMARK(BM_ConnectionsBatchInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
