#pragma once

// The thread that reads the socket tables and the owners' names for the port map, so that the
// capture thread never waits on /proc. Refreshes run one at a time; a request made while one runs
// is served by the next one, and however many requests pile up meanwhile, that next one serves
// them all. A refresh begins no sooner than a floor after the one before it, a floor that grows
// with what the last one took, so that misses in a stream (on ports no event tells) cost a bounded
// share of a core however many there are: the frames that wait meanwhile are answered together.
//
// Besides refreshes, it names pids that the kernel's port events tell of and the port map has no
// name for (processes new to it): a few reads of that process alone, none of the tables. Names
// asked while the thread is busy are served together by its next pass.
//
// Completed refreshes pass through a lock that is only ever held to move them, never while waiting.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/port_mapper.hpp"
#include "core/now.hpp"

namespace corvantide::capture {

struct CompletedRefresh {
    // How many frames had arrived when the refresh began: it answers the misses of frames counted
    // before that, and of none counted after.
    std::uint64_t began_after = 0;
    // Its place among the refreshes begun, from 1 (`begun()` once it began); 0 for a naming
    // (`snapshot.names_only`), which is no refresh.
    std::uint64_t number = 0;
    PortMapper::Snapshot snapshot;
};

// The floor between the beginnings of two refreshes: the larger of `floor` and `cost_factor` times
// the processor time the last one took, so that refreshes take at most about 1/cost_factor of a core.
struct RefreshPacing {
    std::chrono::steady_clock::duration floor = std::chrono::milliseconds(20);
    unsigned cost_factor = 8;
};

// What the pacing reads: the time the floors are counted on, and the processor time the refreshing
// thread has taken so far (read on that thread). Empty: the real steady clock and the thread's own
// CPU clock.
struct RefresherClocks {
    core::SteadyNow steady;
    std::function<std::chrono::steady_clock::duration()> thread_cpu;
};

class OwnerRefresher {
public:
    explicit OwnerRefresher(PortMapper::Collector collect, PortMapper::Namer name = {}, RefreshPacing pacing = {},
                            RefresherClocks clocks = {});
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
    // Asks for a refresh that begins after every frame counted so far. A thread that waits for its
    // floor is woken to read its clock again.
    void request();
    // The same, unless a request already looks pending: then nothing is written (a write for every
    // frame that misses would take the flag's line from the thread's cache) and false says that
    // the pending request may just have been taken by a refresh that began before now.
    bool request_unless_pending();
    // Asks for names of these pids, read apart from any refresh; answered by a completion whose
    // snapshot is names-only, with one owner for each pid (unnamed when nothing could name it).
    void request_names(const std::vector<std::uint32_t>& pids);
    // Whether a completed refresh is waiting to be taken; one memory read.
    bool ready() const noexcept { return completed_count_.load(std::memory_order_acquire) != 0; }
    // The completed refreshes, oldest first; empty when none is waiting.
    std::vector<CompletedRefresh> take();
    // The same, waiting for at least one (a request must be outstanding).
    std::vector<CompletedRefresh> wait();

    // Refreshes begun so far.
    std::uint64_t begun() const noexcept { return begun_.load(std::memory_order_acquire); }

private:
    enum class Job : std::uint8_t { None, Names, Refresh };
    void run();
    // Waits for names asked, a refresh asked whose floor has passed (`due`), or the stop; None at
    // the stop with nothing asked.
    Job next_job(std::chrono::steady_clock::time_point due);
    void complete(CompletedRefresh done);
    std::vector<CompletedRefresh> take_completed();

    PortMapper::Collector collect_;
    PortMapper::Namer name_;
    RefreshPacing pacing_;
    RefresherClocks clocks_;
    // Written by the capture side for every frame: a line of their own, so that the flags and
    // counts the thread writes do not take it away from the capture thread's cache.
    alignas(64) std::atomic<std::uint64_t> arrived_{0};
    std::atomic<std::chrono::steady_clock::rep> arrived_at_{0};
    alignas(64) std::atomic<bool> pending_{false};
    std::atomic<bool> names_pending_{false};
    // The thread sleeps (or is about to) and must be woken for a request.
    std::atomic<bool> sleeping_{false};
    // The capture side sleeps (or is about to) until a refresh completes.
    std::atomic<bool> awaited_{false};
    std::atomic<bool> stop_{false};
    alignas(64) std::atomic<std::uint64_t> begun_{0};
    std::atomic<std::size_t> completed_count_{0};

    // Held only to move refreshes in or out of `completed_`.
    std::atomic_flag completed_lock_;
    std::deque<CompletedRefresh> completed_;

    // The pids whose names are asked for.
    std::mutex names_mutex_;
    std::vector<std::uint32_t> names_;

    // Only for sleeping and waking: the predicates are the atomics above.
    std::mutex mutex_;
    std::condition_variable wake_;  // the thread: a request or the stop
    std::condition_variable done_;  // the capture side: a completed refresh
    std::thread thread_;
};

}  // namespace corvantide::capture
