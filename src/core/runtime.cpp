/*
 * Runs one io_context on several threads, which are joined before the blocking pool shuts down.
 */
#include "core/runtime.hpp"

namespace corvantide::core {

Runtime::Runtime(unsigned workers, std::size_t max_blocking_threads)
    : io_(), guard_(io_.get_executor()), blocking_(max_blocking_threads) {
    // hardware_concurrency() may return 0.
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { io_.run(); });
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    guard_.reset();
    // Without this, run() would return only after finishing all outstanding work.
    io_.stop();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    // The destructor's repeat call then finds no threads.
    workers_.clear();
    blocking_.shutdown();
}

}  // namespace corvantide::core
