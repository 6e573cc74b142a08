/*
 * Runs database jobs on worker threads, each with at most one connection of its own. The statement
 * coroutines wrap their SQL in a job and await it through `run`; `submit` queues jobs, and a
 * worker takes them from the front, opening or renewing its connection first. A watchdog thread
 * fails the jobs that have waited too long. One mutex guards the queue and the counters, and jobs
 * are called without it. A submitted job is called once, with a connection or with an error,
 * because whoever takes it off the queue does so under the mutex.
 */
#include "db/pool.hpp"

#include <condition_variable>
#include <algorithm>
#include <deque>
#include <mutex>

#include <fmt/format.h>

namespace corvantide::db {

using core::Error;
using core::Result;
using core::Status;

// Shared between the pool and its threads, so it stays alive for a thread that outlives the pool
// object.
struct ConnectionPool::Impl {
    using Clock = std::chrono::steady_clock;
    struct Queued {
        Job job;
        // Limits the wait in the queue only; a job that a worker has taken may run past it.
        Clock::time_point deadline;
    };
    // One connection and the times that decide when it closes; touched by its own worker only.
    struct Slot {
        std::unique_ptr<Connection> conn;
        Clock::time_point opened_at{};
        Clock::time_point idle_since{};
    };

    explicit Impl(const PoolOptions& o) : options(o) {}

    void close();
    void submit(Job job);
    void worker_loop();
    void watchdog_loop();
    Result<Connection*> ensure_connection(Slot& slot);
    void drop_connection(Slot& slot);

    const PoolOptions options;

    // Guards `queue`, `closing` and both counts.
    std::mutex mutex;
    // Workers wait on `work` and the watchdog on `deadlines`. With a single condition,
    // `notify_one` could wake the wrong kind of thread.
    std::condition_variable work;
    std::condition_variable deadlines;
    std::deque<Queued> queue;
    bool closing = false;
    // Grows with every connection opened, while `open_count` falls again when one is dropped.
    std::uint64_t opened_count = 0;
    std::size_t open_count = 0;
};

ConnectionPool::ConnectionPool(PoolOptions options)
    : options_(std::move(options)), impl_(std::make_shared<Impl>(options_)) {
    // A maximum of 0 still gives one worker; without it each job would wait until it timed out.
    const std::size_t count = std::max<std::size_t>(options_.max_connections, 1);
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([impl = impl_] { impl->worker_loop(); });
    watchdog_ = std::thread([impl = impl_] { impl->watchdog_loop(); });
}

ConnectionPool::~ConnectionPool() {
    // Must come before the joins: the loops end only once `closing` is set.
    impl_->close();
    auto finish = [](std::thread& t) {
        if (!t.joinable()) return;
        // The last reference to the pool may be released inside a job, on one of its own threads.
        // A thread cannot join itself, so it is detached and ends its loop on its own share of
        // `Impl`.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    };
    for (auto& t : workers_) finish(t);
    finish(watchdog_);
}

void ConnectionPool::close() { impl_->close(); }

void ConnectionPool::submit(Job job) { impl_->submit(std::move(job)); }

ConnectionPool::Stats ConnectionPool::stats() const {
    std::lock_guard lock(impl_->mutex);
    return Stats{impl_->opened_count, impl_->open_count > 0, impl_->open_count};
}

// Later calls do nothing. Waiting jobs get the closed error on the calling thread, outside the
// mutex, so a job may call the pool again. A job already running is not interrupted.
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
            // A moved-from job need not be empty, so it is cleared by hand; a job still set after
            // the block is one the closed pool refused.
            job = nullptr;
        }
    }
    if (job) {
        const Error closed{std::string(kPoolClosed)};
        job(nullptr, &closed);
        return;
    }
    work.notify_one();
    // The watchdog waits without a time limit while the queue is empty, so it has to be told of a
    // new deadline.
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
        // Destroys the jobs before the mutex is taken again; at the end of the scope they would be
        // destroyed while it is held.
        expired.clear();
        lock.lock();
    }
}

// Call without the mutex, which is locked here. The connection closes first, so a slow close holds
// up no other thread.
void ConnectionPool::Impl::drop_connection(Slot& slot) {
    if (!slot.conn) return;
    slot.conn.reset();
    std::lock_guard lock(mutex);
    --open_count;
}

// Called by the worker before each job. The ping comes last and runs only when neither age nor
// idle time has already ruled the connection out.
Result<Connection*> ConnectionPool::Impl::ensure_connection(Slot& slot) {
    const auto now = Clock::now();
    if (slot.conn) {
        const bool too_old = now - slot.opened_at >= options.max_lifetime;
        const bool idle_too_long = now - slot.idle_since >= options.idle_timeout;
        if (too_old || idle_too_long || (options.test_before_acquire && !slot.conn->ping())) drop_connection(slot);
    }
    if (!slot.conn) {
        auto opened = Connection::open(options.connection);
        if (!opened) return std::unexpected(std::move(opened.error()));
        for (const auto& [name, value] : options.pragmas) {
            // Names and values come from the pool's own constant options, never from outside input.
            auto st = (*opened)->execute_batch(fmt::format("PRAGMA {} = {};", name, value));
            if (!st) return std::unexpected(std::move(st.error()));
        }
        slot.conn = std::move(*opened);
        slot.opened_at = Clock::now();
        std::lock_guard lock(mutex);
        ++opened_count;
        ++open_count;
    }
    return slot.conn.get();
}

void ConnectionPool::Impl::worker_loop() {
    Slot slot;
    std::unique_lock lock(mutex);
    while (!closing) {
        if (!queue.empty()) {
            Job job = std::move(queue.front().job);
            queue.pop_front();
            lock.unlock();
            auto c = ensure_connection(slot);
            if (c) {
                job(*c, nullptr);
            } else {
                job(nullptr, &c.error());
            }
            // Frees what the job captured before the mutex is taken again. Idle time counts from
            // the end of the job, not its start.
            job = nullptr;
            slot.idle_since = Clock::now();
            lock.lock();
            continue;
        }
        if (!slot.conn) {
            work.wait(lock);
            continue;
        }
        // With 600 s idle time and 1800 s lifetime, a connection opened at 0 and last used at 1000
        // closes at 1600; last used at 1500, it closes at 1800.
        const auto close_at = std::min(slot.idle_since + options.idle_timeout, slot.opened_at + options.max_lifetime);
        if (Clock::now() >= close_at) {
            // A minimum of zero connections: an idle pool keeps nothing open.
            lock.unlock();
            drop_connection(slot);
            lock.lock();
            continue;
        }
        work.wait_until(lock, close_at);
    }
    // The loop ends with the mutex held, and `drop_connection` locks it itself.
    lock.unlock();
    drop_connection(slot);
}

// Each job is a named local: g++ 12 mishandles lambda temporaries inside co_await expressions.
boost::asio::awaitable<Result<std::uint64_t>> ConnectionPool::execute(std::string sql, Params params) {
    // The job owns the SQL and the parameters, because it runs later on a worker thread.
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
