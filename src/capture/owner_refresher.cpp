#include "capture/owner_refresher.hpp"

#include <utility>

#include <pthread.h>

namespace corvantide::capture {

OwnerRefresher::OwnerRefresher(PortMapper::Collector collect) : collect_(std::move(collect)) {
    thread_ = std::thread([this] { run(); });
    ::pthread_setname_np(thread_.native_handle(), "owner-refresh");
}

OwnerRefresher::~OwnerRefresher() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void OwnerRefresher::request() {
    // Only the first request since the last refresh began needs to wake the thread.
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard lock(mutex_);
    wake_.notify_one();
}

std::vector<CompletedRefresh> OwnerRefresher::take() {
    std::vector<CompletedRefresh> out;
    if (!ready()) return out;
    std::lock_guard lock(mutex_);
    out.assign(std::make_move_iterator(completed_.begin()), std::make_move_iterator(completed_.end()));
    completed_.clear();
    completed_count_.store(0, std::memory_order_release);
    return out;
}

std::vector<CompletedRefresh> OwnerRefresher::wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !completed_.empty(); });
    std::vector<CompletedRefresh> out(std::make_move_iterator(completed_.begin()),
                                      std::make_move_iterator(completed_.end()));
    completed_.clear();
    completed_count_.store(0, std::memory_order_release);
    return out;
}

void OwnerRefresher::run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || pending_.load(std::memory_order_acquire); });
            // A stop still serves what was asked before it, so nobody waits for an answer in vain.
            if (!pending_.load(std::memory_order_acquire)) return;
        }
        // Cleared before the count is read, by an exchange so that it reads the latest request: a
        // request that came before it is answered by this refresh (its frame is in the count), one
        // that comes after finds the flag clear and wakes the next refresh.
        (void)pending_.exchange(false, std::memory_order_acq_rel);
        CompletedRefresh done;
        done.began_after = arrived_.load(std::memory_order_acquire);
        const std::chrono::steady_clock::time_point read_at{
            std::chrono::steady_clock::duration(arrived_at_.load(std::memory_order_relaxed))};
        done.number = begun_.fetch_add(1, std::memory_order_acq_rel) + 1;
        done.snapshot = collect_ ? collect_() : PortMapper::Snapshot{};
        done.snapshot.read_at = read_at;
        if (!collect_) done.snapshot.error = "no socket table";
        {
            std::lock_guard lock(mutex_);
            completed_.push_back(std::move(done));
            completed_count_.store(completed_.size(), std::memory_order_release);
        }
        done_.notify_all();
    }
}

}  // namespace corvantide::capture
