#include "core/blocking_pool.hpp"

namespace corvantide::core {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_(idle) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::move_only_function<void()> job) {
    std::list<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        ended.swap(ended_);
        queue_.push_back(std::move(job));
        // An idle thread that has been woken counts as idle until it takes its job, so each job queued
        // ahead of this one has claimed one of them already: only a surplus serves this job. Otherwise
        // a job submitted just after another would wait behind it, however long that one blocks.
        if (idle_threads_ >= queue_.size()) {
            wake_.notify_one();
        } else if (workers_.size() < max_threads_) {
            // The thread reads its own place only under the lock, after it has been filled in here.
            const Worker self = workers_.emplace(workers_.end());
            *self = std::thread([this, self] { worker_loop(self); });
        }
    }
    // Outside the lock: an ended thread may still be waiting for it on its way out.
    for (auto& t : ended) t.join();
}

void BlockingPool::worker_loop(Worker self) {
    std::unique_lock lock(mutex_);
    while (true) {
        if (!queue_.empty()) {
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // captured handlers release their coroutines outside the lock
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_threads_;
        bool woke = wake_.wait_for(lock, idle_, [this] { return stopping_ || !queue_.empty(); });
        --idle_threads_;
        if (!woke) {
            // Idle long enough: give the thread back. The shutdown joins the threads it finds in
            // `workers_` itself, so only a thread leaving before it moves.
            ended_.splice(ended_.end(), workers_, self);
            break;
        }
    }
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

std::size_t BlockingPool::idle_thread_count() const {
    std::lock_guard lock(mutex_);
    return idle_threads_;
}

void BlockingPool::shutdown() {
    std::list<std::thread> threads;
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        threads.swap(workers_);
        threads.splice(threads.end(), ended_);
        wake_.notify_all();
    }
    // The dropped jobs release what they hold (coroutine handlers among them) without the lock.
    dropped.clear();
    for (auto& t : threads) t.join();
}

}  // namespace corvantide::core
