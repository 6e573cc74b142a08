/*
 * Moves ownership of the lock between tasks, with the reader count, writer flag and waiter queue
 * all guarded by one mutex. Queueing and both unlocks follow the same path: change the state, let
 * grant_locked choose who holds the lock next, then run the resumptions with the mutex released.
 */
#include "core/async_rwlock.hpp"

namespace corvantide::core {

bool RawAsyncRwLock::try_lock_shared() {
    std::lock_guard lock(mutex_);
    // A queued writer turns new readers away here even while other readers hold the lock.
    if (writer_ || !queue_.empty()) return false;
    ++readers_;
    return true;
}

bool RawAsyncRwLock::try_lock() {
    std::lock_guard lock(mutex_);
    if (writer_ || readers_ > 0 || !queue_.empty()) return false;
    writer_ = true;
    return true;
}

void RawAsyncRwLock::enqueue(bool exclusive, Resume resume) {
    std::deque<Resume> ready;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(Waiter{exclusive, std::move(resume)});
        // A free lock is granted at once through this same call.
        ready = grant_locked();
    }
    // Resumptions only post to the waiter's executor, so they can run outside the lock.
    for (auto& r : ready) r();
}

void RawAsyncRwLock::unlock_shared() {
    std::deque<Resume> ready;
    {
        std::lock_guard lock(mutex_);
        // At zero the count stays put, since decrementing would wrap the unsigned value.
        if (readers_ > 0) --readers_;
        ready = grant_locked();
    }
    for (auto& r : ready) r();
}

void RawAsyncRwLock::unlock() {
    std::deque<Resume> ready;
    {
        std::lock_guard lock(mutex_);
        writer_ = false;
        ready = grant_locked();
    }
    for (auto& r : ready) r();
}

// Needs mutex_ held. Ownership is recorded before a waiter resumes, so nobody can slip in between.
// With the lock free and reader, reader, writer, reader queued, the first two are granted,
// readers_ becomes 2 and the writer stops the loop.
std::deque<RawAsyncRwLock::Resume> RawAsyncRwLock::grant_locked() {
    std::deque<Resume> ready;
    if (writer_) return ready;
    while (!queue_.empty()) {
        Waiter& front = queue_.front();
        if (front.exclusive) {
            if (readers_ > 0 || !ready.empty()) break;
            writer_ = true;
            ready.push_back(std::move(front.resume));
            queue_.pop_front();
            break;
        }
        ++readers_;
        ready.push_back(std::move(front.resume));
        queue_.pop_front();
    }
    return ready;
}

std::size_t RawAsyncRwLock::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace corvantide::core
