#pragma once

// A pool of SQLite connections, each with a worker thread of its own (the writer's pool holds one).
// Callers are served in the order in which they asked, by whichever connection is free first; each
// waits at most the acquire time-out for its turn. A connection is closed after its idle time-out or
// lifetime and reopened, with every pragma, by the next caller it serves.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/completion.hpp"
#include "core/error.hpp"
#include "db/sqlite.hpp"

namespace corvantide::db {

struct PoolOptions {
    Connection::Options connection;
    // Sent in this order, as "PRAGMA name = value;", right after each connection opens.
    std::vector<std::pair<std::string, std::string>> pragmas;
    std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(600)};
    std::chrono::milliseconds max_lifetime{std::chrono::seconds(1800)};
    // Test the connection with a trivial query before handing it out after it sat idle.
    bool test_before_acquire = true;
    // How many connections (and worker threads) serve the queue.
    std::size_t max_connections = 1;
};

// The error a caller gets when its turn did not come within the acquire time-out.
inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";
inline constexpr std::string_view kPoolClosed = "attempted to acquire a connection on a closed pool";

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<core::Result<T>> : std::true_type {};

class ConnectionPool {
public:
    // Starts the worker; opens no connection yet.
    explicit ConnectionPool(PoolOptions options);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Runs `f(Connection&)` on the worker thread when the caller's turn comes and resumes the
    // caller on its own executor with f's result. `f` returns a core::Result<T>; the connection
    // must not escape it. Acquire failures (time-out, open or pragma errors) come back as errors.
    template <class F>
    auto run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
        using R = std::invoke_result_t<F&, Connection&>;
        static_assert(IsResult<R>::value, "the function must return core::Result<T>");
        // Named rather than a temporary of the co_await expression: g++ 12 destroys such
        // temporaries twice.
        auto initiation = [this, f = std::move(f)](auto handler) mutable {
            submit([f = std::move(f), handler = std::move(handler)](Connection* c, const core::Error* e) mutable {
                std::optional<R> result;
                if (c != nullptr) {
                    try {
                        result.emplace(f(*c));
                    } catch (const std::exception& ex) {
                        result.emplace(std::unexpected(core::Error(ex.what())));
                    }
                } else {
                    result.emplace(std::unexpected(*e));
                }
                core::post_completion(std::move(handler), std::move(*result));
            });
        };
        R result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
            std::move(initiation), boost::asio::use_awaitable);
        co_return result;
    }

    // As run(), for a caller on a thread that may block (a job of another pool): waits for f's result.
    template <class F>
    auto run_blocking(F f) -> std::invoke_result_t<F&, Connection&> {
        using R = std::invoke_result_t<F&, Connection&>;
        static_assert(IsResult<R>::value, "the function must return core::Result<T>");
        std::promise<R> done;
        auto result = done.get_future();
        submit([f = std::move(f), &done](Connection* c, const core::Error* e) mutable {
            if (c == nullptr) {
                done.set_value(std::unexpected(*e));
                return;
            }
            try {
                done.set_value(f(*c));
            } catch (const std::exception& ex) {
                done.set_value(std::unexpected(core::Error(ex.what())));
            }
        });
        return result.get();
    }

    // The usual one-statement operations.
    boost::asio::awaitable<core::Result<std::uint64_t>> execute(std::string sql, Params params = {});
    boost::asio::awaitable<core::Status> execute_batch(std::string sql);
    boost::asio::awaitable<core::Result<std::optional<Row>>> fetch_optional(std::string sql, Params params = {});
    boost::asio::awaitable<core::Result<std::vector<Row>>> fetch_all(std::string sql, Params params = {});

    // Opens the connection now (running every pragma) unless it is open.
    boost::asio::awaitable<core::Status> connect();

    // Stops taking work: queued callers get the closed-pool error; the connection closes.
    void close();

    struct Stats {
        std::uint64_t connections_opened = 0;
        bool open = false;  // at least one connection is open
        std::size_t open_connections = 0;
    };
    Stats stats() const;

    const PoolOptions& options() const noexcept { return options_; }

private:
    using Job = std::move_only_function<void(Connection*, const core::Error*)>;
    struct Impl;

    void submit(Job job);

    const PoolOptions options_;
    // Shared with the two threads, so that a job dropping the last handle on the pool from the
    // worker thread itself leaves nothing dangling.
    std::shared_ptr<Impl> impl_;
    std::vector<std::thread> workers_;
    std::thread watchdog_;
};

}  // namespace corvantide::db
