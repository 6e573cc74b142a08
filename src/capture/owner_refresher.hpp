#pragma once

// The thread that reads the socket tables and the owners' names for the port map, so that the
// capture thread never waits on /proc. Refreshes run one at a time; a request made while one runs
// is served by the next one, and however many requests pile up meanwhile, that next one serves
// them all.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/port_mapper.hpp"

namespace corvantide::capture {

struct CompletedRefresh {
    // How many frames had arrived when the refresh began: it answers the misses of frames counted
    // before that, and of none counted after.
    std::uint64_t began_after = 0;
    // Its place among the refreshes begun, from 1 (`begun()` once it began).
    std::uint64_t number = 0;
    PortMapper::Snapshot snapshot;
};

class OwnerRefresher {
public:
    explicit OwnerRefresher(PortMapper::Collector collect);
    // Serves the requests already made, then stops the thread.
    ~OwnerRefresher();
    OwnerRefresher(const OwnerRefresher&) = delete;
    OwnerRefresher& operator=(const OwnerRefresher&) = delete;

    // The capture side's count of frames so far and the port map's clock at the latest one's
    // arrival; read by each refresh as it begins, the time becoming the refresh's own: the tables
    // are read after that frame arrived and before the next, as far as the frames can tell.
    void arrived(std::uint64_t count, std::chrono::steady_clock::time_point at) noexcept {
        // The time first: a refresh that reads the count reads this time or a later one.
        arrived_at_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
        arrived_.store(count, std::memory_order_release);
    }
    // Asks for a refresh that begins after every frame counted so far.
    void request();
    // Whether a completed refresh is waiting to be taken; one memory read.
    bool ready() const noexcept { return completed_count_.load(std::memory_order_acquire) != 0; }
    // The completed refreshes, oldest first; empty when none is waiting.
    std::vector<CompletedRefresh> take();
    // The same, waiting for at least one (a request must be outstanding).
    std::vector<CompletedRefresh> wait();

    // Refreshes begun so far.
    std::uint64_t begun() const noexcept { return begun_.load(std::memory_order_acquire); }

private:
    void run();

    PortMapper::Collector collect_;
    std::atomic<std::uint64_t> arrived_{0};
    std::atomic<std::chrono::steady_clock::rep> arrived_at_{0};
    std::atomic<bool> pending_{false};
    std::atomic<std::uint64_t> begun_{0};
    std::atomic<std::size_t> completed_count_{0};

    std::mutex mutex_;
    std::condition_variable wake_;  // the thread: a request or the stop
    std::condition_variable done_;  // the capture side: a completed refresh
    std::deque<CompletedRefresh> completed_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace corvantide::capture
