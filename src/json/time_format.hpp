#pragma once

// The time text that JSON output uses: RFC 3339 in UTC ending in "Z", with 3, 6 or 9
// fraction digits only when the fraction is not zero. (Texts stored in database columns end in
// "+00:00" instead and are not made here.)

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
