#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

namespace corvantide::periodic::testing {

// Runs an io_context on a thread of its own until the object dies.
class Running {
public:
    Running() : thread_([this] { io.run(); }) {}
    ~Running() { stop(); }
    void stop() {
        guard_.reset();
        io.stop();
        if (thread_.joinable()) thread_.join();
    }
    boost::asio::io_context io;

private:
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{io.get_executor()};
    std::thread thread_;
};

// Polls `done` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling the state, with a deadline
    }
    return done();
}

}  // namespace corvantide::periodic::testing
