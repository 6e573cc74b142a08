// The top-apps view's read after a write, two ways: the plain statement (one GROUP BY over the window,
// through the start index, in a read transaction) and the totals kept per window (db::TopAppsTotals:
// the rows that left the window and the rows stored since). A store of 1,000,000 connections spread
// over the last day, 40 processes, 20,000 destinations; before each timed read the agent's own writer
// stores 200 new connections (not timed), as a busy machine's flush does, so no answer can be kept.
// Arguments: the window in seconds (an hour, a day); the view's default limit (10). Last, the totals'
// first read of a day's window with and without the covering index.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "await_on.hpp"
#include "core/async_rwlock.hpp"
#include "core/time_text.hpp"
#include "db/connection_ops.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/top_apps_totals.hpp"
#include "db/view_reads.hpp"
#include "platform/data_protection.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvantide;

constexpr int kStoredRows = 1'000'000;
constexpr int kNewRowsPerRead = 200;
constexpr std::int64_t kLimit = 10;

using bench::await_on;

std::string time_text(std::chrono::system_clock::time_point t) {
    return core::rfc3339_db(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

struct Store {
    std::filesystem::path dir;
    asio::io_context io;
    std::shared_ptr<db::Database> db;
    std::shared_ptr<db::ConnectionPool> readers;
    int added = 0;

    explicit Store(const std::string& name) {
        dir = std::filesystem::temp_directory_path() / fmt::format("cvt-top-apps-{}-{}", ::getpid(), name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const auto path = (dir / "corvantide.db").string();
        auto opened = await_on(io,
                               db::Database::open(path, std::make_shared<core::AsyncRwLock<models::StorageConfig>>(),
                                                  platform::make_user_data_protection(dir / "keys")));
        if (!opened || !await_on(io, (*opened)->init_schema())) throw std::runtime_error("cannot open the store");
        db = *opened;
        // The day's rows, stamped back from now, written before anything reads them.
        const auto now = std::chrono::system_clock::now();
        auto fill = db::Connection::open(db::Connection::Options{.path = path});
        if (!fill) throw std::runtime_error(fill.error().message());
        auto st = (*fill)->execute_batch(fmt::format(
            R"(
            WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < {n} - 1)
            INSERT INTO connections (src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent,
                                     bytes_recv, started_at, ended_at)
            SELECT '10.0.0.2', '81.' || (i % 20000 / 250) || '.' || (i % 250) || '.9', 40000 + i % 20000, 443, 'TCP',
                   'proc' || (i * 7919 % 40), i % 9000, i % 70000,
                   strftime('%Y-%m-%dT%H:%M:%f+00:00', '{start}', '+' || (i * 86400.0 / {n}) || ' seconds'),
                   strftime('%Y-%m-%dT%H:%M:%f+00:00', '{start}', '+' || (i * 86400.0 / {n} + 30) || ' seconds')
            FROM k;)",
            fmt::arg("n", kStoredRows), fmt::arg("start", time_text(now - std::chrono::hours(24)).substr(0, 19))));
        if (!st) throw std::runtime_error(st.error().message());
        fill->reset();
        auto pool = await_on(io, db::open_read_pool(*db, 2));
        if (!pool) throw std::runtime_error(pool.error().message());
        readers = *pool;
    }

    ~Store() {
        readers.reset();
        db.reset();
        std::filesystem::remove_all(dir);
    }

    // What the connection flush stores in a second of a busy machine, through the agent's writer.
    void add_recent() {
        std::vector<models::ConnectionRow> rows;
        rows.reserve(kNewRowsPerRead);
        const std::string now = time_text(std::chrono::system_clock::now());
        for (int i = 0; i < kNewRowsPerRead; ++i, ++added) {
            rows.push_back({"10.0.0.2", fmt::format("82.1.{}.{}", added / 250 % 250, added % 250),
                            static_cast<std::uint16_t>(40000 + i), 443, "TCP", fmt::format("proc{}", added % 40),
                            1000 + added % 500, 20000 + added % 7000, now, now});
        }
        if (auto st = await_on(io, db::insert_connection_batch(*db, std::move(rows))); !st)
            throw std::runtime_error(st.error().message());
    }
};

std::string window_start(std::int64_t seconds) {
    return time_text(std::chrono::system_clock::now() - std::chrono::seconds(seconds));
}

// One timed read through the kept totals; false (the benchmark told) when the read failed.
bool read_totals(benchmark::State& state, Store& store, db::TopAppsTotals& totals, db::TopAppsTotals::Window& window,
                 const std::string& start, std::size_t& rows) {
    auto job = [&](db::Connection& c) { return totals.read(window, c, start, kLimit); };
    auto read = await_on(store.io, store.readers->run(std::move(job)));
    if (!read) {
        state.SkipWithError(read.error().message().c_str());
        return false;
    }
    rows = read->rows.size();
    return true;
}

void BM_TopAppsPlainStatement(benchmark::State& state) {
    const std::int64_t seconds = state.range(0);
    Store store("plain");
    std::size_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        store.add_recent();
        const std::string start = window_start(seconds);
        state.ResumeTiming();
        auto job = [&](db::Connection& c) {
            return db::in_transaction(
                c, [&](db::Connection& tx) { return tx.fetch_all(db::kTopAppsSql, db::Params{start, kLimit}); });
        };
        auto read = await_on(store.io, store.readers->run(std::move(job)));
        if (!read) {
            state.SkipWithError(read.error().message().c_str());
            break;
        }
        rows = read->size();
    }
    state.counters["apps"] = static_cast<double>(rows);
}

void BM_TopAppsKeptTotals(benchmark::State& state) {
    const std::int64_t seconds = state.range(0);
    Store store("kept");
    db::TopAppsTotals totals(store.db);
    auto window = totals.window(seconds);
    std::size_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        store.add_recent();
        const std::string start = window_start(seconds);
        state.ResumeTiming();
        if (!read_totals(state, store, totals, *window, start, rows)) break;
    }
    const auto stats = totals.stats();
    state.counters["apps"] = static_cast<double>(rows);
    state.counters["rebuilds"] = static_cast<double>(stats.rebuilds);
    state.counters["updates"] = static_cast<double>(stats.updates);
    state.counters["statements"] = static_cast<double>(stats.statements);
}

// The totals' first read of a day's window (every row), through the covering index as kept, or with
// that index dropped, so that the rows are found through the start index as they are for a short window.
void BM_TopAppsFirstRead(benchmark::State& state) {
    const bool covering = state.range(0) != 0;
    Store store(covering ? "first-covered" : "first-start");
    if (!covering) {
        auto drop = db::Connection::open(db::Connection::Options{.path = (store.dir / "corvantide.db").string()});
        if (!drop || !(*drop)->execute_batch("DROP INDEX IF EXISTS idx_connections_group")) {
            state.SkipWithError("cannot drop the covering index");
            return;
        }
    }
    std::size_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        db::TopAppsTotals totals(store.db);
        auto window = totals.window(86400);
        const std::string start = window_start(86400);
        state.ResumeTiming();
        if (!read_totals(state, store, totals, *window, start, rows)) break;
    }
    state.counters["apps"] = static_cast<double>(rows);
}

// Fixed iterations: each run builds its store once, and the first read of the totals (every row of
// the window) is one of them, as it is for the agent's first request.
BENCHMARK(BM_TopAppsPlainStatement)->Arg(3600)->Arg(86400)->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TopAppsKeptTotals)->Arg(3600)->Arg(86400)->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TopAppsFirstRead)->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
