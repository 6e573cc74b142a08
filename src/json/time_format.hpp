#pragma once

// Times in JSON answers and live events. The dashboard and the sync server read these texts, so
// the form is fixed in one place: RFC 3339 in UTC ending in "Z", and a fraction only when there is
// one, in the fewest of 3, 6 or 9 digits that hold it exactly. It is written by hand into the
// caller's buffer, without locale or allocation, because one answer may carry a time per row for
// thousands of rows. Database columns end in "+00:00" instead (core/time_text.hpp), a form that
// sorts in time order as plain text; that one is not made here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvantide::json {

inline constexpr std::size_t kTimeBufferSize = 48;

// `nanos` of 1000000000 or more marks a time inside a leap second, written as second 60.
// Years outside 0..9999 carry their sign and at least five characters ("+10000", "-0001").
std::size_t format_time(char* out, std::int64_t unix_seconds, std::uint32_t nanos) noexcept;

template <class Duration>
std::size_t format_time(char* out, std::chrono::sys_time<Duration> time) noexcept {
    auto secs = std::chrono::floor<std::chrono::seconds>(time);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time - secs).count();
    return format_time(out, secs.time_since_epoch().count(), static_cast<std::uint32_t>(nanos));
}

template <class Duration>
std::string time_text(std::chrono::sys_time<Duration> time) {
    char buf[kTimeBufferSize];
    return std::string(buf, format_time(buf, time));
}

}  // namespace corvantide::json
