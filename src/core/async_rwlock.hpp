#pragma once

// A reader-writer lock for coroutines: a waiting task is suspended, never its thread.
// Waiters are served in arrival order; once a writer waits, readers that arrive after it
// queue behind it, so a stream of readers cannot starve a writer.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvantide::core {

// The lock without a value; AsyncRwLock<T> wraps it around the value it protects.
class RawAsyncRwLock {
public:
    RawAsyncRwLock() = default;
    RawAsyncRwLock(const RawAsyncRwLock&) = delete;
    RawAsyncRwLock& operator=(const RawAsyncRwLock&) = delete;

    // Suspends until the lock is held (shared or exclusive). The caller resumes on its own executor.
    template <class Token = const boost::asio::use_awaitable_t<>&>
    auto async_lock_shared(Token&& token = boost::asio::use_awaitable) {
        return async_acquire(false, std::forward<Token>(token));
    }
    template <class Token = const boost::asio::use_awaitable_t<>&>
    auto async_lock(Token&& token = boost::asio::use_awaitable) {
        return async_acquire(true, std::forward<Token>(token));
    }

    // Without waiting: succeeds only when nobody holds the lock in a conflicting way and nobody waits.
    bool try_lock_shared();
    bool try_lock();

    void unlock_shared();
    void unlock();

    // For tests and diagnostics.
    std::size_t waiting() const;

private:
    using Resume = std::move_only_function<void()>;

    template <class Token>
    auto async_acquire(bool exclusive, Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this, exclusive](auto handler) {
                enqueue(exclusive, [handler = std::move(handler)]() mutable {
                    auto ex = boost::asio::get_associated_executor(handler);
                    boost::asio::post(ex, std::move(handler));
                });
            },
            token);
    }

    void enqueue(bool exclusive, Resume resume);
    // Grants the lock to the waiters at the front that can hold it now; returns their resumptions.
    std::deque<Resume> grant_locked();

    struct Waiter {
        bool exclusive;
        Resume resume;
    };

    mutable std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> queue_;
};

template <class T>
class AsyncRwLock {
public:
    class ReadGuard {
    public:
        ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        ~ReadGuard() { release(); }

        const T& operator*() const { return lock_->value_; }
        const T* operator->() const { return &lock_->value_; }

    private:
        friend class AsyncRwLock;
        explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->raw_.unlock_shared();
        }
        AsyncRwLock* lock_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        ~WriteGuard() { release(); }

        T& operator*() const { return lock_->value_; }
        T* operator->() const { return &lock_->value_; }

    private:
        friend class AsyncRwLock;
        explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->raw_.unlock();
        }
        AsyncRwLock* lock_;
    };

    AsyncRwLock() = default;
    explicit AsyncRwLock(T value) : value_(std::move(value)) {}
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    boost::asio::awaitable<ReadGuard> read() {
        co_await raw_.async_lock_shared();
        co_return ReadGuard(this);
    }
    boost::asio::awaitable<WriteGuard> write() {
        co_await raw_.async_lock();
        co_return WriteGuard(this);
    }

    std::optional<ReadGuard> try_read() {
        if (!raw_.try_lock_shared()) return std::nullopt;
        return ReadGuard(this);
    }
    std::optional<WriteGuard> try_write() {
        if (!raw_.try_lock()) return std::nullopt;
        return WriteGuard(this);
    }

    RawAsyncRwLock& raw() noexcept { return raw_; }

private:
    RawAsyncRwLock raw_;
    T value_{};
};

}  // namespace corvantide::core
