#pragma once

// A failure that repeats as fast as it is retried (an insert the database refuses, a webhook that
// keeps failing, an accept error) would write a line each time and fill the log's own disk next.
// A gate lets one line per interval through for its kind of event; that line tells how many
// occurrences it stands for, so nothing is hidden and the log stays small.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace corvantide::core {

class LogGate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kDefaultInterval = std::chrono::seconds(1);

    explicit LogGate(Clock::duration interval = kDefaultInterval) noexcept : interval_(interval) {}
    LogGate(const LogGate&) = delete;
    LogGate& operator=(const LogGate&) = delete;

    // Counts one occurrence at `now`. When a line is due (the first occurrence, or the interval has
    // passed since the previous line) gives how many occurrences that line stands for: this one and
    // those held back since the previous line. Nothing when this one is held back. Any thread.
    std::optional<std::uint64_t> admit(Clock::time_point now = Clock::now());

    // The first moment `admit` lets a line through again.
    Clock::time_point opens_at() const;

private:
    const Clock::duration interval_;
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> last_;
    std::uint64_t held_back_ = 0;
};

// What a line standing for `count` occurrences adds to its text: nothing for one (the text stays
// as it is), " ({count} occurrences since the previous line)" otherwise.
std::string repeat_suffix(std::uint64_t count);

}  // namespace corvantide::core
