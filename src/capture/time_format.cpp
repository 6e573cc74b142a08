/*
 * Turns a clock reading into UTC text: utc() splits it into calendar fields and leftover
 * nanoseconds, and the two formatters print them, file_stamp_text() without the fraction.
 */
#include "capture/time_format.hpp"

#include <ctime>

#include <fmt/format.h>

namespace corvantide::capture {

namespace {

std::tm utc(std::chrono::system_clock::time_point time, long long& nanos) {
    using namespace std::chrono;
    // Rounds down, not toward zero, so the remainder is never negative: 0.25 s before the epoch
    // gives second -1 and 750000000 ns.
    const auto secs = floor<seconds>(time);
    nanos = duration_cast<nanoseconds>(time - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return tm;
}

}  // namespace

std::string db_time_text(std::chrono::system_clock::time_point time) {
    long long nanos = 0;
    const std::tm tm = utc(time, nanos);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        // The shortest form that loses nothing: 123000000 ns gives ".123", 123456000 gives
        // ".123456" and 1500 gives ".000001500".
        if (nanos % 1000000 == 0) out += fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0) out += fmt::format(".{:06}", nanos / 1000);
        else out += fmt::format(".{:09}", nanos);
    }
    out += "+00:00";
    return out;
}

std::string file_stamp_text(std::chrono::system_clock::time_point time) {
    long long nanos = 0;
    const std::tm tm = utc(time, nanos);
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

}  // namespace corvantide::capture
