/*
 * Turns a count of seconds since 1970 and a nanosecond part into UTC text in the caller's buffer.
 * The seconds are split into whole days and a second of the day, the days become a calendar date
 * by integer arithmetic alone, and the parts are appended through a moving pointer. No terminating
 * zero is written, so the returned length is what marks the end of the text.
 */
#include "json/time_format.hpp"

namespace corvantide::json {

namespace {

// Days since 1970-01-01 to the proleptic Gregorian civil date.
void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) noexcept {
    z += 719468;
    // Floors instead of truncating, so a date before the shifted origin gets a negative era and
    // doe stays in 0..146096: z = -1 gives era -1 and doe 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    // Months are counted from March, so mp 10 and 11 are January and February, which belong to the
    // next civil year.
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

char* two(char* p, unsigned v) noexcept {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

char* digits(char* p, std::uint64_t v, int width) noexcept {
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) *p++ = '0';
    while (n > 0) *p++ = tmp[--n];
    return p;
}

}  // namespace

std::size_t format_time(char* out, std::int64_t unix_seconds, std::uint32_t nanos) noexcept {
    bool leap = nanos >= 1000000000u;
    if (leap) nanos -= 1000000000u;
    std::int64_t days = unix_seconds / 86400;
    std::int64_t rem = unix_seconds % 86400;
    // Second -1 becomes day -1 and second 86399 of that day, which is 1969-12-31T23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    char* p = out;
    if (year >= 0 && year <= 9999) {
        p = digits(p, static_cast<std::uint64_t>(year), 4);
    } else {
        *p++ = year < 0 ? '-' : '+';
        p = digits(p, year < 0 ? 0 - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year), 4);
    }
    *p++ = '-';
    p = two(p, month);
    *p++ = '-';
    p = two(p, day);
    *p++ = 'T';
    auto secs_of_day = static_cast<unsigned>(rem);
    p = two(p, secs_of_day / 3600);
    *p++ = ':';
    p = two(p, secs_of_day / 60 % 60);
    *p++ = ':';
    p = two(p, leap ? 60 : secs_of_day % 60);
    if (nanos != 0) {
        *p++ = '.';
        // 500000000 is written as .500, and 1500 as .000001500.
        if (nanos % 1000000 == 0) {
            p = digits(p, nanos / 1000000, 3);
        } else if (nanos % 1000 == 0) {
            p = digits(p, nanos / 1000, 6);
        } else {
            p = digits(p, nanos, 9);
        }
    }
    *p++ = 'Z';
    return static_cast<std::size_t>(p - out);
}

}  // namespace corvantide::json
