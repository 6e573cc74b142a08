// The process monitor's one-second scan and the command journal's 30-second pass over the real
// /proc while 1,000 processes the benchmark started are alive (plus whatever the machine runs).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async_rwlock.hpp"
#include "db/database.hpp"
#include "etw/etw_monitor.hpp"
#include "periodic/command_journal_task.hpp"
#include "platform/data_protection.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "process_monitor/command_snapshot.hpp"

// Three benchmarks share one population of sleeping child processes, started by the first
// benchmark that runs and killed when the program ends. Each builds a scanner over its own process
// table and makes one pass before the timed loop, so that the loop measures repeated passes and
// not the first sight of every process. Coroutines are driven to completion on the calling thread
// by run and run_void, one task at a time. The counters show how many children really started and,
// for two of the benchmarks, how much a pass covered.
extern char** environ;

namespace corvantide {
namespace {

constexpr int kChildren = 1000;

// The children live for the whole benchmark program.
class Children {
public:
    // A spawn that fails is skipped, not retried, so pids_ holds only processes that were started
    // and may be shorter than kChildren. Each child sleeps 600 seconds, so the whole program must
    // finish within ten minutes for the load to stay as intended.
    Children() {
        for (int i = 0; i < kChildren; ++i) {
            std::string arg = "600";
            std::vector<char*> argv{const_cast<char*>("/bin/sleep"), arg.data(), nullptr};
            pid_t pid = 0;
            if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv.data(), environ) == 0) pids_.push_back(pid);
        }
    }
    ~Children() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        // Every child has been signalled before the first wait, so they die side by side; the wait
        // then reaps each one and leaves no zombies.
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    std::size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// The static is built on the first call. Each benchmark calls this ahead of its loop, which keeps
// the spawning out of the measured time.
Children& children() {
    static Children c;
    return c;
}

// io.run() returns only when the task has ended, so the handler can safely write to these locals
// by reference. An exception is carried out of the handler and rethrown to the caller.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) out.emplace(std::move(v));
    });
    // An io_context that has run out of work stays stopped; without the restart, the next run()
    // would return at once and the task would not execute.
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

void run_void(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr) {});
    io.restart();
    io.run();
}

// A scan once every process is known: one status line per process, details copied.
void BM_MonitorScan(benchmark::State& state) {
    state.counters["children"] = static_cast<double>(children().size());
    boost::asio::io_context io;
    etw::EtwMonitor monitor(std::make_shared<platform::linux_impl::ProcProcessTable>());
    run_void(io, monitor.scan());
    for (auto _ : state) run_void(io, monitor.scan());
    state.counters["processes"] = static_cast<double>(monitor.recent.size());
}
BENCHMARK(BM_MonitorScan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The journal's snapshot and analysis alone, without the writes.
void BM_JournalSnapshot(benchmark::State& state) {
    state.counters["children"] = static_cast<double>(children().size());
    process_monitor::CommandSnapshot snapshot(std::make_shared<platform::linux_impl::ProcProcessTable>());
    (void)snapshot.refresh();
    std::size_t flags = 0;
    for (auto _ : state) {
        for (const auto& p : snapshot.refresh()) flags += process_monitor::analyze_process(p).size();
    }
    // Makes the sum count as used, so the optimizer cannot drop the analysis that feeds it.
    benchmark::DoNotOptimize(flags);
}
BENCHMARK(BM_JournalSnapshot)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One journal tick: the snapshot, the analysis and one row per process into a real database file.
void BM_JournalPass(benchmark::State& state) {
    state.counters["children"] = static_cast<double>(children().size());
    boost::asio::io_context io;
    // The process id in the name keeps two runs at the same time out of each other's database.
    const auto dir = std::filesystem::temp_directory_path() / ("corvantide-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto storage = std::make_shared<core::AsyncRwLock<models::StorageConfig>>();
    auto opened = run(
        io, db::Database::open(dir / "corvantide.db", storage, platform::make_user_data_protection(dir / "keys")));
    if (!opened) {
        state.SkipWithError(opened.error().message().c_str());
        return;
    }
    auto database = *opened;
    (void)run(io, database->init_schema());
    process_monitor::CommandSnapshot snapshot(std::make_shared<platform::linux_impl::ProcProcessTable>());
    (void)run(io, periodic::journal_tick(*database, snapshot));
    std::size_t rows = 0;
    // rows is overwritten by each tick, so the counter shows the last pass and not a total.
    for (auto _ : state) rows = run(io, periodic::journal_tick(*database, snapshot));
    state.counters["rows"] = static_cast<double>(rows);
    database.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JournalPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace corvantide

BENCHMARK_MAIN();
