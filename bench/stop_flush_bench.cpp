// What a stop after a spoofed flood costs in writing its flows: a flow table at its bound
// (1,000,000 flows, each from a source of its own to one listening port) ended and written by the
// connection flush's stop path into a real database file with the agent's schema and indexes, the
// baseline feed and the baseline's last write included. Prints the time of each part.
//
// Usage: stop_flush_bench [flows] [directory] [mode]
//   flows: 1000000 by default; directory: where the database goes (default: the system's temporary
//   directory); mode: "write" (the real store, default) or "drop" (rows built and dropped: what the
//   stop costs besides SQLite).
// Run it under `taskset -c 0,1` for the two-core figure.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "baseline/baseline_store.hpp"
#include "capture/baseline_feed.hpp"
#include "capture/connection_flush_task.hpp"
#include "capture/flow_table.hpp"
#include "core/async_rwlock.hpp"
#include "core/stop_signal.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "platform/data_protection.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvantide;
using Clock = std::chrono::steady_clock;

// Rows built and dropped: the part of the stop that is not SQLite's.
class DroppingStore final : public capture::ConnectionStore {
public:
    asio::awaitable<bool> store_connections() override { co_return true; }
    asio::awaitable<core::Status> insert_connection_batch(std::vector<models::ConnectionRow> rows) override {
        rows_ += rows.size();
        co_return core::Status{};
    }
    asio::awaitable<core::Status> set_aside_connection_batch(std::vector<models::ConnectionRow> rows) override {
        co_return co_await insert_connection_batch(std::move(rows));
    }
    asio::awaitable<core::Result<std::uint64_t>> purge_connections_before(std::string) override { co_return 0; }
    std::size_t rows_ = 0;
};

template <class T>
T wait(asio::thread_pool& pool, asio::awaitable<T> task) {
    return asio::co_spawn(pool, std::move(task), asio::use_future).get();
}
void wait(asio::thread_pool& pool, asio::awaitable<void> task) {
    asio::co_spawn(pool, std::move(task), asio::use_future).get();
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::uint32_t spread(std::uint64_t i) {
    i ^= i >> 33;
    i *= 0xff51afd7ed558ccdULL;
    i ^= i >> 33;
    return static_cast<std::uint32_t>(i);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t flows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const std::filesystem::path dir = argc > 2 ? std::filesystem::path(argv[2])
                                               : std::filesystem::temp_directory_path() /
                                                     ("cvt-stop-bench-" + std::to_string(::getpid()));
    const std::string mode = argc > 3 ? argv[3] : "write";
    std::filesystem::create_directories(dir);
    std::filesystem::remove(dir / "corvantide.db");
    std::filesystem::remove(dir / "corvantide.db-wal");
    std::filesystem::remove(dir / "corvantide.db-shm");

    // As many workers as the machine (or the taskset) gives the agent's runtime.
    asio::thread_pool pool(std::max(1u, std::thread::hardware_concurrency()));
    auto storage = std::make_shared<core::AsyncRwLock<models::StorageConfig>>();
    auto opened = wait(pool, db::Database::open((dir / "corvantide.db").string(), storage,
                                                platform::make_user_data_protection(dir / "keys")));
    if (!opened || !wait(pool, (*opened)->init_schema())) {
        std::fprintf(stderr, "cannot open the database in %s\n", dir.c_str());
        return 1;
    }
    std::shared_ptr<db::Database> database = *opened;
    auto baseline = wait(pool, baseline::BaselineStore::load(database, pool.get_executor()));

    auto table = std::make_shared<capture::FlowTable>();
    const auto start = Clock::now();
    const auto wall = std::chrono::system_clock::now();
    const capture::FlowKey listener{0xC6120001, 0xC6120001, 0, 80};  // 198.18.0.1:80
    auto owner = std::make_shared<const capture::FlowOwner>(capture::FlowOwner{"python3", "/usr/bin/python3.11"});
    for (std::size_t i = 0; i < flows; ++i) {
        capture::FlowKey key{spread(i), listener.dst, static_cast<std::uint16_t>(1024 + spread(~i) % 64000), 80};
        // One SYN each, a microsecond apart, as a flood brings them.
        table->add(key, 0, 60, start + std::chrono::microseconds(i), wall + std::chrono::microseconds(i),
                   [&] { return owner; });
    }
    std::printf("flows in the table: %zu (mode %s, %u workers)\n", table->size() + table->ended_count(), mode.c_str(),
                std::max(1u, std::thread::hardware_concurrency()));

    std::shared_ptr<capture::ConnectionStore> store;
    auto dropping = std::make_shared<DroppingStore>();
    if (mode == "drop") {
        store = dropping;
    } else {
        store = std::make_shared<capture::DatabaseConnectionStore>(database);
    }
    capture::ConnectionFlushOptions options;
    options.observe = [&baseline](const capture::FlowRecord& r) { capture::observe_flow(r, *baseline, nullptr); };
    options.finish = std::make_shared<core::StopSignal>();
    options.finish->request();
    auto flush = std::make_shared<capture::ConnectionFlush>(Clock::now());

    const auto began = Clock::now();
    wait(pool, capture::connection_flush_task(table, store, flush, options));
    const double flushed = seconds_since(began);
    const auto baseline_began = Clock::now();
    wait(pool, baseline->finish());
    const double baseline_written = seconds_since(baseline_began);

    std::size_t stored = dropping->rows_;
    if (mode != "drop") {
        const auto count_of = [&](const std::string& table) -> std::size_t {
            auto count = wait(pool, database->pool->fetch_optional("SELECT COUNT(*) FROM " + table));
            if (count && *count && (**count)[0].as_int()) return static_cast<std::size_t>(*(**count)[0].as_int());
            return 0;
        };
        const std::size_t indexed = count_of("connections");
        const std::size_t set_aside = count_of("connections_set_aside");
        stored = indexed + set_aside;
        std::printf("into connections: %zu, set aside for the next start: %zu\n", indexed, set_aside);
    }
    std::printf("flows written: %zu of %zu\n", stored, flows);
    std::printf("connection flush at the stop: %.2f s (%.2f us a flow)\n", flushed, flushed * 1e6 / double(flows));
    std::printf("baseline's last write: %.2f s\n", baseline_written);
    std::printf("stop total: %.2f s\n", flushed + baseline_written);
    pool.join();
    if (argc <= 2) std::filesystem::remove_all(dir);
    return stored == flows ? 0 : 2;
}
