#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/completion.hpp"

namespace corvantide::core {

// Threads for work that blocks (file and process scans, child processes, capture, blocking
// client calls). Grows on demand up to `max_threads`; a thread idle for `idle` ends.
// Work queued while every thread is busy and the cap is reached waits its turn.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = 512, std::chrono::milliseconds idle = std::chrono::seconds(10));
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on a pool thread. `job` must not throw.
    void submit(std::move_only_function<void()> job);

    // Runs `f` on a pool thread and resumes the awaiting coroutine on its own executor with the result.
    // g++ 12 destroys twice a temporary with a destructor that stands in the same full expression as a
    // co_await; callers build `f` as a named local first (`auto job = [...]{...}; co_await pool.run(std::move(job));`).
    template <class F>
    auto run(F f) {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
                [this, f = std::move(f)](auto handler) mutable {
                    submit([f = std::move(f), handler = std::move(handler)]() mutable {
                        f();
                        post_completion(std::move(handler));
                    });
                },
                boost::asio::use_awaitable);
        } else {
            return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
                [this, f = std::move(f)](auto handler) mutable {
                    submit([f = std::move(f), handler = std::move(handler)]() mutable {
                        post_completion(std::move(handler), f());
                    });
                },
                boost::asio::use_awaitable);
        }
    }

    std::size_t thread_count() const;
    // Threads waiting for a job.
    std::size_t idle_thread_count() const;
    std::size_t max_threads() const noexcept { return max_threads_; }

    // Lets running jobs finish, drops queued ones, joins every thread.
    void shutdown();

private:
    using Worker = std::list<std::thread>::iterator;
    void worker_loop(Worker self);

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> queue_;
    // Every thread is joined, never detached: a thread's own exit (its thread-local destructors,
    // OpenSSL's per-thread state among them) must be over before the pool, or the process, ends.
    // A thread ending on idle moves itself to `ended_`, where the next submit or the shutdown joins it.
    std::list<std::thread> workers_;
    std::list<std::thread> ended_;
    std::size_t idle_threads_ = 0;
    bool stopping_ = false;
};

}  // namespace corvantide::core
