#include "db/pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

namespace corvantide::db {

using core::Error;
using core::Result;
using core::Status;

struct ConnectionPool::Impl {
    using Clock = std::chrono::steady_clock;
    struct Queued {
        Job job;
        Clock::time_point deadline;
    };

    explicit Impl(const PoolOptions& o) : options(o) {}

    void close();
    void submit(Job job);
    void worker_loop();
    void watchdog_loop();
    Result<Connection*> ensure_connection();

    const PoolOptions options;

    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable deadlines;
    std::deque<Queued> queue;
    bool closing = false;
    std::uint64_t opened_count = 0;
    bool is_open = false;

    // Touched by the worker thread only.
    std::unique_ptr<Connection> conn;
    Clock::time_point opened_at{};
    Clock::time_point idle_since{};
};

ConnectionPool::ConnectionPool(PoolOptions options)
    : options_(std::move(options)), impl_(std::make_shared<Impl>(options_)) {
    worker_ = std::thread([impl = impl_] { impl->worker_loop(); });
    watchdog_ = std::thread([impl = impl_] { impl->watchdog_loop(); });
}

ConnectionPool::~ConnectionPool() {
    impl_->close();
    for (auto* t : {&worker_, &watchdog_}) {
        if (!t->joinable()) continue;
        if (t->get_id() == std::this_thread::get_id()) {
            t->detach();
        } else {
            t->join();
        }
    }
}

void ConnectionPool::close() { impl_->close(); }

void ConnectionPool::submit(Job job) { impl_->submit(std::move(job)); }

ConnectionPool::Stats ConnectionPool::stats() const {
    std::lock_guard lock(impl_->mutex);
    return Stats{impl_->opened_count, impl_->is_open};
}

void ConnectionPool::Impl::close() {
    std::deque<Queued> dropped;
    {
        std::lock_guard lock(mutex);
        if (closing) return;
        closing = true;
        dropped.swap(queue);
    }
    work.notify_all();
    deadlines.notify_all();
    const Error closed{std::string(kPoolClosed)};
    for (auto& q : dropped) q.job(nullptr, &closed);
}

void ConnectionPool::Impl::submit(Job job) {
    {
        std::lock_guard lock(mutex);
        if (!closing) {
            queue.push_back(Queued{std::move(job), Clock::now() + options.acquire_timeout});
            job = nullptr;
        }
    }
    if (job) {
        const Error closed{std::string(kPoolClosed)};
        job(nullptr, &closed);
        return;
    }
    work.notify_one();
    deadlines.notify_one();
}

void ConnectionPool::Impl::watchdog_loop() {
    std::unique_lock lock(mutex);
    while (!closing) {
        if (queue.empty()) {
            deadlines.wait(lock);
            continue;
        }
        // Every caller gets the same time-out and the queue is in arrival order, so the front
        // holds the earliest deadline.
        const auto deadline = queue.front().deadline;
        if (Clock::now() < deadline) {
            deadlines.wait_until(lock, deadline);
            continue;
        }
        std::vector<Job> expired;
        const auto now = Clock::now();
        while (!queue.empty() && queue.front().deadline <= now) {
            expired.push_back(std::move(queue.front().job));
            queue.pop_front();
        }
        lock.unlock();
        const Error timed_out{std::string(kPoolTimedOut)};
        for (auto& job : expired) job(nullptr, &timed_out);
        expired.clear();
        lock.lock();
    }
}

Result<Connection*> ConnectionPool::Impl::ensure_connection() {
    const auto now = Clock::now();
    if (conn) {
        const bool too_old = now - opened_at >= options.max_lifetime;
        const bool idle_too_long = now - idle_since >= options.idle_timeout;
        if (too_old || idle_too_long || (options.test_before_acquire && !conn->ping())) {
            conn.reset();
            std::lock_guard lock(mutex);
            is_open = false;
        }
    }
    if (!conn) {
        auto opened = Connection::open(options.connection);
        if (!opened) return std::unexpected(std::move(opened.error()));
        for (const auto& [name, value] : options.pragmas) {
            // Names and values come from the pool's own constant options, never from outside input.
            auto st = (*opened)->execute_batch(fmt::format("PRAGMA {} = {};", name, value));
            if (!st) return std::unexpected(std::move(st.error()));
        }
        conn = std::move(*opened);
        opened_at = Clock::now();
        std::lock_guard lock(mutex);
        ++opened_count;
        is_open = true;
    }
    return conn.get();
}

void ConnectionPool::Impl::worker_loop() {
    std::unique_lock lock(mutex);
    while (!closing) {
        if (!queue.empty()) {
            Job job = std::move(queue.front().job);
            queue.pop_front();
            lock.unlock();
            auto c = ensure_connection();
            if (c) {
                job(*c, nullptr);
            } else {
                job(nullptr, &c.error());
            }
            job = nullptr;
            idle_since = Clock::now();
            lock.lock();
            continue;
        }
        if (!conn) {
            work.wait(lock);
            continue;
        }
        const auto close_at = std::min(idle_since + options.idle_timeout, opened_at + options.max_lifetime);
        if (Clock::now() >= close_at) {
            // A minimum of zero connections: an idle pool keeps nothing open.
            lock.unlock();
            conn.reset();
            lock.lock();
            is_open = false;
            continue;
        }
        work.wait_until(lock, close_at);
    }
    lock.unlock();
    conn.reset();
    lock.lock();
    is_open = false;
}

// Each job is a named local: g++ 12 mishandles lambda temporaries inside co_await expressions.
boost::asio::awaitable<Result<std::uint64_t>> ConnectionPool::execute(std::string sql, Params params) {
    auto job = [sql = std::move(sql), params = std::move(params)](Connection& c) { return c.execute(sql, params); };
    auto result = co_await run(std::move(job));
    co_return result;
}

boost::asio::awaitable<Status> ConnectionPool::execute_batch(std::string sql) {
    auto job = [sql = std::move(sql)](Connection& c) { return c.execute_batch(sql); };
    auto result = co_await run(std::move(job));
    co_return result;
}

boost::asio::awaitable<Result<std::optional<Row>>> ConnectionPool::fetch_optional(std::string sql, Params params) {
    auto job = [sql = std::move(sql), params = std::move(params)](Connection& c) {
        return c.fetch_optional(sql, params);
    };
    auto result = co_await run(std::move(job));
    co_return result;
}

boost::asio::awaitable<Result<std::vector<Row>>> ConnectionPool::fetch_all(std::string sql, Params params) {
    auto job = [sql = std::move(sql), params = std::move(params)](Connection& c) { return c.fetch_all(sql, params); };
    auto result = co_await run(std::move(job));
    co_return result;
}

boost::asio::awaitable<Status> ConnectionPool::connect() {
    auto job = [](Connection&) { return Status{}; };
    auto result = co_await run(std::move(job));
    co_return result;
}

}  // namespace corvantide::db
