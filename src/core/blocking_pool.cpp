#include "core/blocking_pool.hpp"

#include <thread>

namespace corvantide::core {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_(idle) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
    // An idle thread that has been woken counts as idle until it takes its job, so each job queued
    // ahead of this one has claimed one of them already: only a surplus serves this job. Otherwise
    // a job submitted just after another would wait behind it, however long that one blocks.
    if (idle_threads_ >= queue_.size()) {
        wake_.notify_one();
        return;
    }
    if (threads_ < max_threads_) {
        ++threads_;
        std::thread([this] { worker_loop(); }).detach();
    }
}

void BlockingPool::worker_loop() {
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
        if (!woke) break;  // idle long enough: give the thread back
    }
    if (--threads_ == 0) all_gone_.notify_all();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

std::size_t BlockingPool::idle_thread_count() const {
    std::lock_guard lock(mutex_);
    return idle_threads_;
}

void BlockingPool::shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    queue_.clear();
    wake_.notify_all();
    all_gone_.wait(lock, [this] { return threads_ == 0; });
}

}  // namespace corvantide::core
