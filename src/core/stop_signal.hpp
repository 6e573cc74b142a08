#pragma once

// Waits that end early: a stop request that sleeping loops notice at once, and a count of work in
// flight that a stop can wait on. Both are safe to touch from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvantide::core {

// Coroutines asleep until a deadline, or until woken, whichever comes first.
class Sleepers {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Sleeps until `deadline` unless `ready()` holds; `ready` is asked under the same lock that
    // wake_all() takes, so a wake between the question and the sleep is never lost.
    boost::asio::awaitable<void> sleep_unless(std::function<bool()> ready, Deadline deadline);
    void wake_all();

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> timers_;
};

class StopSignal {
public:
    // Idempotent; the first call wins.
    void request();
    bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }

    // Sleeps until `deadline` or the request; true when the stop was requested.
    boost::asio::awaitable<bool> sleep_until(Sleepers::Deadline deadline);
    boost::asio::awaitable<void> wait() { (void)co_await sleep_until(Sleepers::Deadline::max()); }

private:
    std::atomic<bool> requested_{false};
    Sleepers sleepers_;
};

// Work started and not yet ended, each piece holding a ticket.
class InFlight : public std::enable_shared_from_this<InFlight> {
public:
    class Ticket {
    public:
        Ticket() = default;
        explicit Ticket(std::shared_ptr<InFlight> owner) : owner_(std::move(owner)) {}
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::move(other.owner_);
            }
            return *this;
        }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { release(); }

    private:
        void release() {
            if (owner_) owner_->leave();
            owner_.reset();
        }
        std::shared_ptr<InFlight> owner_;
    };

    // The instance must be owned by a shared_ptr.
    Ticket enter();
    std::size_t count() const noexcept { return count_.load(std::memory_order_acquire); }
    // True once nothing is in flight; false when `deadline` passed first.
    boost::asio::awaitable<bool> idle_by(Sleepers::Deadline deadline);

private:
    void leave();

    std::atomic<std::size_t> count_{0};
    Sleepers sleepers_;
};

}  // namespace corvantide::core
