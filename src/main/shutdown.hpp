#pragma once

// The orderly stop on SIGINT or SIGTERM: capture ends, everything gathered in memory is written,
// live-feed clients are told the agent is going away.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/stop_signal.hpp"
#include "models/event_sender.hpp"

namespace corvantide::baseline {
class BaselineStore;
}

namespace corvantide::main {

// A stop asked for from outside the process (a signal), noticed by start-up and the services.
struct StopRequest {
    std::shared_ptr<core::StopSignal> signal = std::make_shared<core::StopSignal>();
    std::atomic<int> signal_number{0};

    void request(int signo) {
        int none = 0;
        signal_number.compare_exchange_strong(none, signo);
        signal->request();
    }
};

// "SIGINT", "SIGTERM", or "signal N".
std::string signal_name(int signo);

// What the stop waits for; `capture_stop` is the stop the capture side was given.
struct StopParts {
    std::shared_ptr<core::StopSignal> capture_stop;
    // Requested when the capture service has ended, its flushes written.
    std::shared_ptr<core::StopSignal> capture_done;
    std::shared_ptr<core::InFlight> alert_writes;
    std::shared_ptr<baseline::BaselineStore> baseline;  // may be null
    models::EventSender events;
};

// The whole stop must end within this time of the request; past it the process ends regardless.
inline constexpr std::chrono::milliseconds kStopLimit{9500};

// Stops capture, waits for the connection and statistics flushes, the alert rows in flight and the
// baseline queue, in that order (each feeds the next), then ends the live feed and waits for its
// clients' close frames to go out. True when everything was written by `deadline`.
boost::asio::awaitable<bool> stop_agent(StopParts parts, std::chrono::steady_clock::time_point deadline);

}  // namespace corvantide::main
