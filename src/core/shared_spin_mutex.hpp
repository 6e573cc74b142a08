#pragma once

// A reader-writer lock in one atomic word, for the shards of the concurrent maps. Their sections
// are a hash probe or a short update, taken by the capture thread for nearly every packet and by the
// periodic tasks now and then, so the lock is almost never contended: then taking it costs one
// atomic exchange and releasing it a store, a fraction of a pthread lock pair. A waiter spins
// briefly and then yields its time slice, so a holder that was preempted is not starved.

#include <atomic>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace corvantide::core {

class SharedSpinMutex {
public:
    SharedSpinMutex() = default;
    SharedSpinMutex(const SharedSpinMutex&) = delete;
    SharedSpinMutex& operator=(const SharedSpinMutex&) = delete;

    void lock() noexcept {
        for (unsigned spins = 0;; ++spins) {
            if (try_lock()) return;
            backoff(spins);
        }
    }
    bool try_lock() noexcept {
        std::uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() noexcept { state_.store(0, std::memory_order_release); }

    void lock_shared() noexcept {
        for (unsigned spins = 0;; ++spins) {
            if (try_lock_shared()) return;
            backoff(spins);
        }
    }
    bool try_lock_shared() noexcept {
        std::uint32_t seen = state_.load(std::memory_order_relaxed);
        while ((seen & kWriter) == 0) {
            if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        }
        return false;
    }
    void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

private:
    static constexpr std::uint32_t kWriter = 1U << 31;

    static void backoff(unsigned spins) noexcept {
        if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }

    std::atomic<std::uint32_t> state_{0};
};

}  // namespace corvantide::core
