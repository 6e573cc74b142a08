#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/blocking_pool.hpp"

namespace corvantide::core {

// The one asynchronous runtime: an io_context run by one thread per logical processor, and the
// blocking pool. The main thread does not run this context; it drives start-up and the service join
// on a context of its own.
class Runtime {
public:
    explicit Runtime(unsigned workers = 0, std::size_t max_blocking_threads = 512);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() noexcept { return io_; }
    boost::asio::any_io_executor executor() noexcept { return io_.get_executor(); }
    BlockingPool& blocking() noexcept { return blocking_; }
    unsigned worker_count() const noexcept { return static_cast<unsigned>(workers_.size()); }

    // Stops the workers; tasks still queued or running are dropped.
    void shutdown();

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    BlockingPool blocking_;
    std::vector<std::thread> workers_;
};

}  // namespace corvantide::core
