#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/completion.hpp"

namespace corvantide::core {

// A multi-producer, multi-consumer broadcast channel with a fixed ring of `capacity` values.
// Every receiver has its own read position; a receiver that falls more than `capacity` values behind
// is told how many it missed and goes on from the oldest value still held. Sending never waits.
template <class T>
class Broadcast {
    struct Waiter;
    struct Shared {
        explicit Shared(std::size_t cap) : capacity(cap), ring(cap) {}
        std::mutex mutex;
        const std::size_t capacity;
        std::vector<std::optional<T>> ring;
        std::uint64_t tail = 0;  // sequence number of the next value sent
        std::size_t senders = 0;
        std::size_t receivers = 0;
        // Set by close(): every receiver, present or later, gets Closed.
        bool closed = false;
        std::vector<std::shared_ptr<Waiter>> waiting;
    };
    struct Waiter {
        std::move_only_function<void()> wake;
    };

public:
    struct Lagged {
        std::uint64_t missed;
    };
    struct Closed {};
    using RecvResult = std::variant<T, Lagged, Closed>;

    class Receiver;

    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {
            if (shared_) {
                std::lock_guard lock(shared_->mutex);
                ++shared_->senders;
            }
        }
        Sender(const Sender& o) : Sender(o.shared_) {}
        Sender(Sender&& o) noexcept = default;
        Sender& operator=(Sender o) noexcept {
            std::swap(shared_, o.shared_);
            return *this;
        }
        ~Sender() {
            if (!shared_) return;
            std::vector<std::shared_ptr<Waiter>> wake;
            {
                std::lock_guard lock(shared_->mutex);
                if (--shared_->senders == 0) wake.swap(shared_->waiting);
            }
            for (auto& w : wake) std::move(w->wake)();
        }

        // Returns the number of receivers the value reached; 0 when there are none (the value is dropped).
        std::size_t send(T value) const {
            std::vector<std::shared_ptr<Waiter>> wake;
            std::size_t receivers;
            {
                std::lock_guard lock(shared_->mutex);
                receivers = shared_->receivers;
                if (receivers == 0 || shared_->closed) return 0;
                shared_->ring[shared_->tail % shared_->capacity] = std::move(value);
                ++shared_->tail;
                wake.swap(shared_->waiting);
            }
            for (auto& w : wake) std::move(w->wake)();
            return receivers;
        }

        Receiver subscribe() const { return Receiver(shared_); }

        // Ends the channel for every receiver while senders remain: pending and later receives
        // yield Closed, values not yet taken included, and later sends reach no one.
        void close() const {
            std::vector<std::shared_ptr<Waiter>> wake;
            {
                std::lock_guard lock(shared_->mutex);
                shared_->closed = true;
                wake.swap(shared_->waiting);
            }
            for (auto& w : wake) std::move(w->wake)();
        }
        std::size_t receiver_count() const {
            std::lock_guard lock(shared_->mutex);
            return shared_->receivers;
        }

    private:
        std::shared_ptr<Shared> shared_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {
            std::lock_guard lock(shared_->mutex);
            ++shared_->receivers;
            next_ = shared_->tail;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        Receiver(Receiver&& o) noexcept : shared_(std::move(o.shared_)), next_(o.next_) {}
        ~Receiver() {
            if (!shared_) return;
            cancel();
            std::lock_guard lock(shared_->mutex);
            --shared_->receivers;
        }

        // Takes the next value without waiting, if one is there.
        std::optional<RecvResult> try_recv() {
            std::lock_guard lock(shared_->mutex);
            return take_locked();
        }

        // Waits for the next value. After `cancel()` (from any thread) a pending or later call
        // yields Closed.
        boost::asio::awaitable<RecvResult> recv() {
            while (true) {
                std::shared_ptr<Waiter> waiter;
                {
                    std::lock_guard lock(shared_->mutex);
                    if (cancelled_) co_return Closed{};
                    if (auto r = take_locked()) co_return std::move(*r);
                }
                co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
                    [this](auto handler) {
                        auto w = std::make_shared<Waiter>();
                        // Senders wake receivers from their own threads (the capture thread among them).
                        w->wake = [h = std::move(handler)]() mutable { post_completion(std::move(h)); };
                        std::unique_lock lock(shared_->mutex);
                        if (cancelled_ || shared_->closed || next_ < shared_->tail || shared_->senders == 0) {
                            lock.unlock();
                            std::move(w->wake)();
                            return;
                        }
                        shared_->waiting.push_back(w);
                        pending_ = w;
                    },
                    boost::asio::use_awaitable);
            }
        }

        void cancel() {
            std::shared_ptr<Waiter> w;
            {
                std::lock_guard lock(shared_->mutex);
                cancelled_ = true;
                w = std::move(pending_);
                if (w) std::erase(shared_->waiting, w);
            }
            if (w && w->wake) std::move(w->wake)();
        }

    private:
        std::optional<RecvResult> take_locked() {
            pending_.reset();
            if (shared_->closed) return RecvResult(Closed{});
            const std::uint64_t tail = shared_->tail;
            const std::uint64_t oldest = tail > shared_->capacity ? tail - shared_->capacity : 0;
            if (next_ < oldest) {
                std::uint64_t missed = oldest - next_;
                next_ = oldest;
                return RecvResult(Lagged{missed});
            }
            if (next_ < tail) {
                const auto& slot = shared_->ring[next_ % shared_->capacity];
                ++next_;
                return RecvResult(std::in_place_index<0>, *slot);
            }
            if (shared_->senders == 0) return RecvResult(Closed{});
            return std::nullopt;
        }

        std::shared_ptr<Shared> shared_;
        std::uint64_t next_ = 0;
        bool cancelled_ = false;
        std::shared_ptr<Waiter> pending_;
    };

    // A channel with room for `capacity` values; the receiver it is created with may be dropped at once.
    static std::pair<Sender, Receiver> channel(std::size_t capacity) {
        auto shared = std::make_shared<Shared>(capacity == 0 ? 1 : capacity);
        Sender tx(shared);
        Receiver rx(shared);
        return {std::move(tx), std::move(rx)};
    }
};

}  // namespace corvantide::core
