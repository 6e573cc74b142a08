#include "core/log_gate.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvantide::core {

namespace {

// The gates are few (one per kind of failure), so the earliest is found by reading them all.
class ThreadTimer final : public HeldLineTimer {
public:
    void schedule(LogGate& gate, Clock::time_point at) override {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(due_.begin(), due_.end(), [&](const Due& d) { return d.gate == &gate; });
        if (it != due_.end()) {
            it->at = at;
        } else {
            due_.push_back({&gate, at});
        }
        // A child forked from the process has the timer but not its thread.
        if (started_in_ != ::getpid()) {
            started_in_ = ::getpid();
            // Never joined: the timer lives as long as the process, like the log it writes to.
            std::thread([this] { run(); }).detach();
        }
        wake_.notify_one();
    }

    void cancel(LogGate& gate) override {
        std::unique_lock lock(mutex_);
        std::erase_if(due_, [&](const Due& d) { return d.gate == &gate; });
        ended_.wait(lock, [&] { return running_ != &gate; });
    }

    void write_all() {
        std::unique_lock lock(mutex_);
        while (!due_.empty()) {
            LogGate* gate = due_.back().gate;
            due_.pop_back();
            call(lock, gate, true);
        }
    }

private:
    struct Due {
        LogGate* gate;
        Clock::time_point at;
    };

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (due_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto first = std::min_element(due_.begin(), due_.end(),
                                          [](const Due& a, const Due& b) { return a.at < b.at; });
            if (const Clock::time_point at = first->at; Clock::now() < at) {
                // A copy: the wait reads its time again on waking, when a schedule may have moved `due_`.
                wake_.wait_until(lock, at);
                continue;
            }
            LogGate* gate = first->gate;
            due_.erase(first);
            call(lock, gate, false);
        }
    }

    // The gate is called without the timer's lock, since it may schedule itself again.
    void call(std::unique_lock<std::mutex>& lock, LogGate* gate, bool regardless_of_time) {
        running_ = gate;
        lock.unlock();
        gate->write_held(regardless_of_time);
        lock.lock();
        running_ = nullptr;
        ended_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::vector<Due> due_;
    LogGate* running_ = nullptr;
    pid_t started_in_ = 0;
};

ThreadTimer& thread_timer() {
    // Never destroyed: gates with static storage may still hold a line when the process ends.
    static ThreadTimer* timer = new ThreadTimer;
    return *timer;
}

}  // namespace

HeldLineTimer& held_line_timer() { return thread_timer(); }

void write_held_lines() { thread_timer().write_all(); }

LogGate::LogGate(Clock::duration interval, SteadyNow clock, HeldLineTimer* timer)
    : interval_(interval),
      clock_(clock ? std::move(clock) : SteadyNow([] { return Clock::now(); })),
      timer_(timer != nullptr ? timer : &held_line_timer()) {}

LogGate::~LogGate() {
    timer_->cancel(*this);
    std::optional<Held> held = std::exchange(held_, std::nullopt);
    if (held) write(*held, held_back_);
}

void LogGate::log(log::Level level, std::string_view target, std::string message) {
    std::unique_lock lock(mutex_);
    const Clock::time_point now = clock_();
    if (!last_ || now - *last_ >= interval_) {
        last_ = now;
        const std::uint64_t count = held_back_ + 1;
        held_back_ = 0;
        held_.reset();
        lock.unlock();
        write(Held{level, std::string(target), std::move(message)}, count);
        return;
    }
    ++held_back_;
    held_ = Held{level, std::string(target), std::move(message)};
    if (armed_) return;
    armed_ = true;
    const Clock::time_point at = *last_ + interval_;
    lock.unlock();
    timer_->schedule(*this, at);
}

void LogGate::write_held(bool regardless_of_time) {
    std::unique_lock lock(mutex_);
    armed_ = false;
    if (!held_) return;
    const Clock::time_point now = clock_();
    if (!regardless_of_time && now - *last_ < interval_) {
        // Called early (a timer that cannot be exact): asked again for the moment the line is due.
        armed_ = true;
        const Clock::time_point at = *last_ + interval_;
        lock.unlock();
        timer_->schedule(*this, at);
        return;
    }
    last_ = now;
    const Held held = std::exchange(held_, std::nullopt).value();
    const std::uint64_t count = std::exchange(held_back_, 0);
    lock.unlock();
    write(held, count);
}

std::optional<std::uint64_t> LogGate::admit(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (last_ && now - *last_ < interval_) {
        ++held_back_;
        return std::nullopt;
    }
    last_ = now;
    const std::uint64_t count = held_back_ + 1;
    held_back_ = 0;
    held_.reset();
    return count;
}

LogGate::Clock::time_point LogGate::opens_at() const {
    std::lock_guard lock(mutex_);
    return last_ ? *last_ + interval_ : Clock::time_point::min();
}

void LogGate::write(const Held& line, std::uint64_t count) {
    if (log::enabled(line.level, line.target)) log::write(line.level, line.target, line.message + repeat_suffix(count));
}

std::string repeat_suffix(std::uint64_t count) {
    if (count <= 1) return {};
    return fmt::format(" ({} occurrences since the previous line)", count);
}

}  // namespace corvantide::core
