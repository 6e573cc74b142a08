/*
 * Turns UTC instants into fixed-layout texts and reads two such layouts back. The writers split
 * the instant with `to_civil` and zero-pad through `put_digits`, differing in separators, fraction
 * and suffix. Both parsers read the first 19 characters with `read_date_time`, which checks only
 * the shape, and then have `epoch_seconds` check the calendar and count the seconds.
 */
#include "core/time_text.hpp"

#include <cstdint>

namespace corvantide::core {

namespace {

using namespace std::chrono;

struct Civil {
    int year;
    unsigned month, day, hour, minute, second;
    std::int64_t nanos;  // 0..999'999'999
};

Civil to_civil(SysNanos time) {
    // Rounding down rather than toward zero matters before 1970: one nanosecond before the epoch
    // gives the day 1969-12-31 and 23:59:59.999999999 within it.
    const auto day = floor<days>(time);
    const year_month_day ymd{day};
    const auto in_day = time - day;  // 0 .. 24 h, never negative thanks to floor
    const auto secs = duration_cast<seconds>(in_day);
    const hh_mm_ss<seconds> hms{secs};
    return Civil{static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()),
                 static_cast<unsigned>(hms.hours().count()),
                 static_cast<unsigned>(hms.minutes().count()),
                 static_cast<unsigned>(hms.seconds().count()),
                 (in_day - secs).count()};
}

// Fills from the right, so 7 at width 3 gives "007". `value` must not be negative, digits beyond
// `width` are dropped from the left, and `width` may not exceed the 20 bytes of `buf`.
void put_digits(std::string& out, std::int64_t value, int width) {
    char buf[20];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}

// The nanosecond range keeps years within 1677..2262, so four digits always suffice.
void put_date_time(std::string& out, const Civil& c, char separator) {
    put_digits(out, c.year, 4);
    out.push_back('-');
    put_digits(out, c.month, 2);
    out.push_back('-');
    put_digits(out, c.day, 2);
    out.push_back(separator);
    put_digits(out, c.hour, 2);
    out.push_back(':');
    put_digits(out, c.minute, 2);
    out.push_back(':');
    put_digits(out, c.second, 2);
}

// Chooses the width by divisibility: 250'000'000 gives ".250", 250'000 gives ".000250" and 250
// gives ".000000250".
void put_shortest_fraction(std::string& out, std::int64_t nanos) {
    if (nanos == 0) return;
    out.push_back('.');
    if (nanos % 1'000'000 == 0) {
        put_digits(out, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
        put_digits(out, nanos / 1'000, 6);
    } else {
        put_digits(out, nanos, 9);
    }
}

std::string rfc3339_with(SysNanos time, std::string_view offset) {
    const Civil c = to_civil(time);
    std::string out;
    // The longest result has 35 characters: 19 for date and time, 10 for the fraction, 6 for the
    // offset.
    out.reserve(36);
    put_date_time(out, c, 'T');
    put_shortest_fraction(out, c.nanos);
    out.append(offset);
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `width` digits at `pos`.
bool read_number(std::string_view text, std::size_t pos, std::size_t width, unsigned& value) {
    // The bound is tested here, so callers may pass a position beyond the end. After a failure
    // `value` may hold the digits read so far.
    if (pos + width > text.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (!is_digit(text[i])) return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

// Numbers as read from the text, not yet checked against the calendar or the clock.
struct Fields {
    unsigned year, month, day, hour, minute, second;
};

// "YYYY-MM-DD?HH:MM:SS" at the start of `text`, with `accept_separator` deciding the character between.
template <class SeparatorTest>
bool read_date_time(std::string_view text, Fields& f, SeparatorTest accept_separator) {
    // The separators are indexed directly, so the length has to be settled first.
    if (text.size() < 19) return false;
    if (!read_number(text, 0, 4, f.year) || text[4] != '-' || !read_number(text, 5, 2, f.month) || text[7] != '-' ||
        !read_number(text, 8, 2, f.day) || !accept_separator(text[10]) || !read_number(text, 11, 2, f.hour) ||
        text[13] != ':' || !read_number(text, 14, 2, f.minute) || text[16] != ':' ||
        !read_number(text, 17, 2, f.second)) {
        return false;
    }
    return true;
}

// Seconds since the epoch for valid fields; a leap second (60) counts as the first second of the next minute.
std::optional<std::int64_t> epoch_seconds(const Fields& f, unsigned max_second) {
    const year_month_day ymd{year{static_cast<int>(f.year)}, month{f.month}, day{f.day}};
    // `ok()` refuses days such as 30 February, and must come before the conversion to `sys_days`,
    // whose result is unspecified for them.
    if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > max_second) return std::nullopt;
    const std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
    // With 60 allowed, 23:59:60 adds 82'800 + 3'540 + 60 = 86'400 seconds, which is midnight of
    // the next day.
    return day_count * 86'400 + f.hour * 3'600 + f.minute * 60 + f.second;
}

}  // namespace

std::string rfc3339_json(SysNanos time) { return rfc3339_with(time, "Z"); }

// In ASCII '+' sorts before '.' and the digits, so a text with no fraction or a shorter one comes
// before its longer neighbours. 'Z' sorts after them and would break that order.
std::string rfc3339_db(SysNanos time) { return rfc3339_with(time, "+00:00"); }

std::string rfc3339_log(SysNanos time) {
    const Civil c = to_civil(time);
    std::string out;
    out.reserve(27);
    put_date_time(out, c, 'T');
    out.push_back('.');
    put_digits(out, c.nanos / 1'000, 6);
    out.push_back('Z');
    return out;
}

std::optional<SysNanos> parse_rfc3339(std::string_view text) {
    Fields f{};
    if (!read_date_time(text, f, [](char c) { return c == 'T' || c == 't' || c == ' '; })) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        // The weight of the first fraction digit in nanoseconds: ".25" adds 200'000'000 and
        // 50'000'000. After nine digits the scale has divided down to 0, and later digits are only
        // checked and skipped.
        std::int64_t scale = 100'000'000;
        while (pos < text.size() && is_digit(text[pos])) {
            if (scale > 0) {
                nanos += (text[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos;
        }
        // A point needs at least one digit after it.
        if (pos == start) return std::nullopt;
    }
    if (pos >= text.size()) return std::nullopt;
    std::int64_t offset_seconds = 0;
    const char sign = text[pos];
    if (sign == 'Z' || sign == 'z') {
        ++pos;
    } else if (sign == '+' || sign == '-') {
        unsigned oh = 0;
        unsigned om = 0;
        // Counted from the sign, the hours stand at 1, the colon at 3 and the minutes at 4. The
        // colon is indexed directly and so needs its own bound check.
        if (!read_number(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !read_number(text, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset_seconds = static_cast<std::int64_t>(oh * 3'600 + om * 60);
        if (sign == '-') offset_seconds = -offset_seconds;
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Whatever follows the offset makes the text invalid.
    if (pos != text.size()) return std::nullopt;
    const auto local = epoch_seconds(f, 60);
    if (!local) return std::nullopt;
    // A zone ahead of UTC has a positive offset, so it is subtracted: 10:30+02:00 is 08:30 UTC.
    const std::int64_t utc = *local - offset_seconds;
    // Keep utc * 1e9 + nanos inside int64 nanoseconds.
    constexpr std::int64_t limit = INT64_MAX / 1'000'000'000 - 1;
    // The limit stops a whole second short of the largest count, which leaves room to add up to
    // 999'999'999 nanoseconds.
    if (utc > limit || utc < -limit) return std::nullopt;
    return SysNanos{nanoseconds{utc * 1'000'000'000 + nanos}};
}

std::string sqlite_datetime(SysNanos time) {
    std::string out;
    out.reserve(19);
    put_date_time(out, to_civil(time), ' ');
    return out;
}

std::optional<sys_seconds> parse_sqlite_datetime(std::string_view text) {
    Fields f{};
    // The exact length rules out a fraction or an offset.
    if (text.size() != 19 || !read_date_time(text, f, [](char c) { return c == ' '; })) return std::nullopt;
    // Second 60 is refused here, unlike in `parse_rfc3339`. The result counts whole seconds, so
    // years outside the nanosecond range are accepted too.
    const auto secs = epoch_seconds(f, 59);
    if (!secs) return std::nullopt;
    return sys_seconds{seconds{*secs}};
}

std::string compact_stamp(SysNanos time) {
    const Civil c = to_civil(time);
    std::string out;
    out.reserve(15);
    put_digits(out, c.year, 4);
    put_digits(out, c.month, 2);
    put_digits(out, c.day, 2);
    out.push_back('_');
    put_digits(out, c.hour, 2);
    put_digits(out, c.minute, 2);
    put_digits(out, c.second, 2);
    return out;
}

}  // namespace corvantide::core
