#pragma once

#include <chrono>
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

}  // namespace corvantide::periodic::testing
