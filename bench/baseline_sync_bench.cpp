// The baseline as the capture thread uses it (one observe and one lookup per flushed flow, over 50,000
// endpoints, with the real worker writing to a real SQLite file), and one sync reply of 50,000
// signatures: parsing it, then storing it. Run from a Release build:
//   scripts/build.sh Release -DCORVANTIDE_BENCH=ON && build/release/bench/baseline_sync_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "baseline/baseline_store.hpp"
#include "core/async_rwlock.hpp"
#include "db/database.hpp"
#include "models/app_signature.hpp"
#include "models/sync_response.hpp"
#include "platform/data_protection.hpp"
#include "signature/signature_store.hpp"
#include "sync/sync_exchange.hpp"

namespace {

using namespace corvantide;
namespace asio = boost::asio;

// A database in a fresh directory with the agent's schema, and a runtime thread for its tasks.
struct Rig {
    std::filesystem::path dir;
    asio::io_context io;
    // Keeps io.run() from returning while no task is queued, so the thread lives on between calls
    // to run() until the destructor resets the guard.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    std::shared_ptr<db::Database> db;

    Rig() {
        dir = std::filesystem::temp_directory_path() / fmt::format("cvt-bench-{}", ::getpid());
        std::filesystem::create_directories(dir);
        // The loop thread must be running before the first run() below, because run() blocks on a
        // future that only this thread can complete.
        thread = std::thread([this] { io.run(); });
        auto storage = std::make_shared<core::AsyncRwLock<models::StorageConfig>>();
        auto opened = run(
            db::Database::open(dir / "corvantide.db", storage, platform::make_user_data_protection(dir / "keys")));
        db = std::move(*opened);
        (void)run(db->init_schema());
    }
    // The order matters: the database goes first, while the loop still runs; dropping the guard
    // then lets io.run() return, which join() waits for; the files are removed last. Benchmarks
    // declare their stores after the rig, so those are destroyed before any of this.
    ~Rig() {
        db.reset();
        work.reset();
        thread.join();
        std::filesystem::remove_all(dir);
    }
    // Spawns the task on the rig's thread and blocks the caller until it ends; an exception from
    // the task is rethrown by get(). Calling this from the rig's own thread would deadlock, as
    // that thread would wait for itself.
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }
};

void BM_BaselineObserveAndLookup(benchmark::State& state) {
    Rig rig;
    auto store = rig.run(baseline::BaselineStore::load(rig.db));
    constexpr int kEndpoints = 50'000;
    std::vector<std::string> addresses;
    addresses.reserve(kEndpoints);
    for (int i = 0; i < kEndpoints; ++i)
        addresses.push_back(fmt::format("93.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255));
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& ip = addresses[i % kEndpoints];
        // The index is reduced to the endpoint before the port is picked, so an address keeps its
        // port on every pass. At i = 50,000 this gives 443 again; i % 7 alone would give 449 and
        // pair the address with a second port.
        const auto port = static_cast<std::uint16_t>(443 + (i % kEndpoints) % 7);
        baseline::BaselineObservation o;
        o.process_name = "browser.exe";
        o.dst_ip = ip;
        o.protocol = "TCP";
        o.bytes = 1500;
        o.dst_port = port;
        store->observe(std::move(o));
        benchmark::DoNotOptimize(store->lookup("browser.exe", ip, port, "TCP"));
        ++i;
    }
    // Two calls per iteration.
    state.counters["ns_per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["endpoints"] = static_cast<double>(store->len());
}
// Fills the store before the timed loop, then looks up with the same process, port and protocol
// that were observed, so the timing holds lookups without observations.
void BM_BaselineLookup(benchmark::State& state) {
    Rig rig;
    auto store = rig.run(baseline::BaselineStore::load(rig.db));
    constexpr int kEndpoints = 50'000;
    std::vector<std::string> addresses;
    for (int i = 0; i < kEndpoints; ++i) {
        addresses.push_back(fmt::format("93.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255));
        baseline::BaselineObservation o;
        o.process_name = "browser.exe";
        o.dst_ip = addresses.back();
        o.protocol = "TCP";
        o.dst_port = 443;
        store->observe(std::move(o));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store->lookup("browser.exe", addresses[i % kEndpoints], 443, "TCP"));
        ++i;
    }
}
BENCHMARK(BM_BaselineLookup)->Iterations(1'000'000)->Unit(benchmark::kNanosecond)->UseRealTime();

// 500,000 iterations go over the 50,000 endpoints ten times, so one pass in ten meets new
// endpoints and the others repeat known ones.
BENCHMARK(BM_BaselineObserveAndLookup)->Iterations(500'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Builds the reply as text, with a comma before each signature but the first; a count of 0 still
// gives valid JSON with an empty array. Only the name differs between signatures, which keeps the
// entries distinct.
std::string reply_of(int count) {
    std::string out = R"({"updated_signatures":[)";
    for (int i = 0; i < count; ++i) {
        models::AppSignature s;
        s.app_name = fmt::format("app-{}.exe", i);
        s.app_hash = "1f";
        s.app_version = "1.0";
        s.os = "windows";
        s.sample_count = 50;
        s.behavior.typical_ports = {{443, 1.0F}, {80, 0.5F}};
        s.behavior.dominant_data_type = "encrypted/random";
        if (i > 0) out += ",";
        out += models::serialize(s);
    }
    return out + R"(],"community_alerts":[]})";
}

void BM_SyncReplyParse(benchmark::State& state) {
    const std::string body = reply_of(50'000);
    for (auto _ : state) {
        // The result is local to the iteration, so freeing the parsed signatures is timed along
        // with parsing them.
        auto r = models::read_sync_response(body);
        benchmark::DoNotOptimize(r);
    }
    state.counters["reply_MiB"] = static_cast<double>(body.size()) / (1 << 20);
}
BENCHMARK(BM_SyncReplyParse)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SyncReplyStore(benchmark::State& state) {
    Rig rig;
    signature::SignatureStore store(rig.db);
    // Parsed ahead of the loop so that the timing covers the storing alone.
    const auto parsed = models::read_sync_response(reply_of(50'000));
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.run(sync::apply_sync_response(*parsed, store, *rig.db)));
    }
}
// One iteration, so the figure is a first store into a new database. Real time is needed because
// the work runs on the rig's thread while the benchmark's thread only waits, and its CPU time
// would show almost nothing.
BENCHMARK(BM_SyncReplyStore)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
