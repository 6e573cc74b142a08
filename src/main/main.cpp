#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "main/shutdown.hpp"
#include "main/startup.hpp"
#include "platform/child_process.hpp"
#include "platform/memory.hpp"

namespace asio = boost::asio;
using namespace corvantide;

namespace {

int stop_pipe[2] = {-1, -1};
std::atomic<int> stop_signals{0};

// Only async-signal-safe calls: the first signal is handed to the stop thread, a second one ends
// the process at once.
extern "C" void on_stop_signal(int signo) {
    if (stop_signals.fetch_add(1) > 0) {
        platform::end_running_children();
        ::_exit(128 + signo);
    }
    const unsigned char n = static_cast<unsigned char>(signo);
    (void)!::write(stop_pipe[1], &n, 1);
}

// Turns the first SIGINT or SIGTERM into a stop request, and ends the process if the orderly stop
// has not by the time limit.
void watch_stop_signals(main::StopRequest& stop) {
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;  // the signals keep their default action
    std::thread([&stop] {
        unsigned char signo = 0;
        while (::read(stop_pipe[0], &signo, 1) != 1) {
        }
        stop.request(signo);
        std::this_thread::sleep_for(main::kStopLimit + std::chrono::milliseconds(300));
        CVT_ERROR("corvantide_agent", "❌ Arrêt ({}): délai dépassé, fin immédiate", main::signal_name(signo));
        platform::end_running_children();
        ::_exit(1);
    }).detach();
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main() {
    // The database, the decoy file and packet dumps are the owner's alone.
    ::umask(077);
    platform::map_large_blocks_apart();

    // Process-wide and never destroyed: the stop thread and the signal handler use it to the end.
    static main::StopRequest stop;
    watch_stop_signals(stop);

    std::optional<core::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        core::unrecoverable("Failed building the Runtime", e.what());
    }

    // The main thread drives start-up and the service join on a context of its own.
    asio::io_context main_context(1);
    std::optional<core::Status> result;
    asio::co_spawn(main_context, main::async_main(*runtime, stop), [&](std::exception_ptr fault, core::Status status) {
        if (fault) {
            try {
                std::rethrow_exception(fault);
            } catch (const std::exception& e) {
                core::unrecoverable("start-up fault", e.what());
            } catch (...) {
                core::unrecoverable("start-up fault", "unknown");
            }
        }
        result = std::move(status);
        main_context.stop();
    });
    main_context.run();

    const bool stopped = stop.signal->requested();
    // A tool still running (a trace, a firewall call, an update) would outlive the agent, and
    // whatever it started with it.
    platform::end_running_children();
    if (!stopped) runtime->shutdown();

    if (result && !result->has_value()) {
        std::string report = result->error().report();
        std::fwrite(report.data(), 1, report.size(), stderr);
        std::fflush(nullptr);
        if (stopped) std::_Exit(1);
        return 1;
    }
    if (stopped) {
        // Everything held in memory is written. The services still hold blocking-pool threads in
        // calls that cannot be cut short (downloads, child processes); waiting for them would break
        // the stop's time limit, so the process ends here.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
