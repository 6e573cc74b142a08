#pragma once

// A failure that repeats as fast as it is retried (an insert the database refuses, a webhook that
// keeps failing, an accept error) would write a line each time and fill the log's own disk next.
// A gate lets one line per interval through for its kind of event; that line tells how many
// occurrences it stands for, so nothing is hidden and the log stays small. What a gate holds back
// is written once its interval has passed, whether or not the failure comes again: a failure that
// happens twice and then stops is still seen twice.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "core/now.hpp"

namespace corvantide::core {

class LogGate;

// Calls back the gates that hold a line once their time has come.
class HeldLineTimer {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~HeldLineTimer() = default;
    // `gate.write_held()` is called once, at `at` or soon after; a later call for the same gate
    // replaces the time asked before.
    virtual void schedule(LogGate& gate, Clock::time_point at) = 0;
    // Once this returns, `gate` is not called again (a call under way has ended).
    virtual void cancel(LogGate& gate) = 0;
};

// The process's own timer: one thread, started at the first line held, waiting on the monotonic
// clock.
HeldLineTimer& held_line_timer();

// Writes at once every line that the gates built on held_line_timer() hold, as a stop does before the
// process ends.
void write_held_lines();

class LogGate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kDefaultInterval = std::chrono::seconds(1);

    // `clock` and `timer` are for tests; by default the steady clock and held_line_timer().
    explicit LogGate(Clock::duration interval = kDefaultInterval, SteadyNow clock = {}, HeldLineTimer* timer = nullptr);
    // A line still held is written now rather than lost.
    ~LogGate();
    LogGate(const LogGate&) = delete;
    LogGate& operator=(const LogGate&) = delete;

    // One occurrence of this gate's failure. Written at once when a line is due (the first
    // occurrence, or the interval has passed since the previous line), with repeat_suffix of the
    // occurrences the line stands for; otherwise held: the latest text held stands for all of them
    // and is written with their count when the interval has passed. Any thread. Call only when the
    // level and target are enabled (the text is formatted by the caller).
    void log(log::Level level, std::string_view target, std::string message);

    // Counts one occurrence at `now` without a text to hold, for callers that keep their own count
    // and write their own line. When a line is due gives how many occurrences it stands for: this
    // one and those held back since the previous line. Nothing when this one is held back.
    std::optional<std::uint64_t> admit(Clock::time_point now);
    std::optional<std::uint64_t> admit() { return admit(clock_()); }

    // The first moment a line is let through again.
    Clock::time_point opens_at() const;

    // The timer's call: writes what is held once the interval has passed (else asks again for the
    // moment it will have); `regardless_of_time` writes it now, as a stop does.
    void write_held(bool regardless_of_time = false);

private:
    struct Held {
        log::Level level;
        std::string target;
        std::string message;
    };
    static void write(const Held& line, std::uint64_t count);

    const Clock::duration interval_;
    const SteadyNow clock_;
    HeldLineTimer* const timer_;
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> last_;
    std::uint64_t held_back_ = 0;
    std::optional<Held> held_;
    // The timer has been asked to call back.
    bool armed_ = false;
};

// What a line standing for `count` occurrences adds to its text: nothing for one (the text stays
// as it is), " ({count} occurrences since the previous line)" otherwise.
std::string repeat_suffix(std::uint64_t count);

}  // namespace corvantide::core

// One occurrence through `gate`; the message is formatted only when the event is enabled.
#define CVT_GATED(gate, level, target, ...)                            \
    do {                                                               \
        if (::corvantide::core::log::enabled((level), (target))) {     \
            (gate).log((level), (target), ::fmt::format(__VA_ARGS__)); \
        }                                                              \
    } while (false)

#define CVT_GATED_ERROR(gate, target, ...) CVT_GATED(gate, ::corvantide::core::log::Level::Error, target, __VA_ARGS__)
#define CVT_GATED_WARN(gate, target, ...) CVT_GATED(gate, ::corvantide::core::log::Level::Warn, target, __VA_ARGS__)
