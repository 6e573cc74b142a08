#pragma once

// A reader-writer lock for the detector maps' shards. The capture thread takes a shard's write
// lock for a few hundred nanoseconds at most, for nearly every packet, and other threads (the
// eviction pass, readers of the maps) seldom: an uncontended write lock costs one atomic
// exchange and its release one store, where a general reader-writer mutex costs two atomic
// read-modify-writes and two calls. Waiters spin briefly, then yield their time slice.

#include <atomic>
#include <cstdint>
#include <thread>

namespace corvantide::capture::detectors {

class ShardLock {
public:
    void lock() noexcept {
        for (unsigned spins = 0;; ++spins) {
            std::uint32_t expected = 0;
            if (state_.compare_exchange_weak(expected, WRITER, std::memory_order_acquire, std::memory_order_relaxed)) {
                return;
            }
            pause(spins);
        }
    }
    void unlock() noexcept { state_.store(0, std::memory_order_release); }

    void lock_shared() noexcept {
        for (unsigned spins = 0;; ++spins) {
            std::uint32_t seen = state_.load(std::memory_order_relaxed);
            if ((seen & WRITER) == 0 &&
                state_.compare_exchange_weak(seen, seen + READER, std::memory_order_acquire, std::memory_order_relaxed)) {
                return;
            }
            pause(spins);
        }
    }
    void unlock_shared() noexcept { state_.fetch_sub(READER, std::memory_order_release); }

private:
    static constexpr std::uint32_t WRITER = 1;
    static constexpr std::uint32_t READER = 2;

    static void pause(unsigned spins) noexcept {
        if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }

    std::atomic<std::uint32_t> state_{0};
};

}  // namespace corvantide::capture::detectors
