/*
 * Turns a date-time text into a UTC nanosecond time point. A cursor walks the text once from left
 * to right, and the date and clock ranges are judged only after the whole text has matched, so a
 * malformed text is reported as such even if its month is 13. An empty optional means success and
 * a filled one carries the reason, which the JSON overload turns into a reader error. The result
 * is assigned last, so a failed parse leaves the caller's value alone.
 */
#include "models/datetime_field.hpp"

#include <chrono>
#include <cstdint>

namespace corvantide::models {

namespace {

constexpr std::string_view kShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kRange = "input is out of range";
constexpr std::string_view kImpossible = "no possible date and time matching input";

// A position in the text that moves only past accepted characters. Its two reading methods follow
// the same convention as the parser: nullopt is success.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;

    bool at_end() const { return i >= s.size(); }
    // Reads exactly n digits.
    std::optional<std::string_view> digits(std::size_t n, int& out) {
        out = 0;
        for (std::size_t k = 0; k < n; ++k) {
            // The end is tested before the character, so "2024-0" counts as cut short and
            // "2024-0x" as invalid.
            if (at_end()) return kShort;
            char c = s[i];
            if (c < '0' || c > '9') return kInvalid;
            out = out * 10 + (c - '0');
            ++i;
        }
        return std::nullopt;
    }
    std::optional<std::string_view> expect(char c) {
        if (at_end()) return kShort;
        if (s[i] != c) return kInvalid;
        ++i;
        return std::nullopt;
    }
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string> parse_lenient_time(std::string_view text, core::SysNanos& out) {
    Cursor c{text};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    auto fail = [](std::string_view why) { return std::optional<std::string>(std::string(why)); };
    if (auto e = c.digits(4, year)) return fail(*e);
    if (auto e = c.expect('-')) return fail(*e);
    if (auto e = c.digits(2, month)) return fail(*e);
    if (auto e = c.expect('-')) return fail(*e);
    if (auto e = c.digits(2, day)) return fail(*e);
    if (c.at_end()) return fail(kShort);
    if (char sep = c.s[c.i]; sep == 'T' || sep == 't' || sep == ' ') {
        ++c.i;
    } else {
        return fail(kInvalid);
    }
    if (auto e = c.digits(2, hour)) return fail(*e);
    if (auto e = c.expect(':')) return fail(*e);
    if (auto e = c.digits(2, minute)) return fail(*e);
    if (auto e = c.expect(':')) return fail(*e);
    if (auto e = c.digits(2, second)) return fail(*e);

    std::int64_t nanos = 0;
    if (!c.at_end() && c.s[c.i] == '.') {
        ++c.i;
        std::size_t n = 0;
        while (!c.at_end() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
            // Digits past the ninth are consumed but dropped, so the fraction is cut off, not
            // rounded, and nanos cannot overflow.
            if (n < 9) nanos = nanos * 10 + (c.s[c.i] - '0');
            ++n;
            ++c.i;
        }
        // A dot needs at least one digit after it.
        if (n == 0) return fail(c.at_end() ? kShort : kInvalid);
        // Scales the fraction to nanoseconds: ".25" gives 25 with n = 2, and seven more factors of
        // ten make 250000000.
        for (std::size_t k = n; k < 9; ++k) nanos *= 10;
    }

    int offset_minutes = 0;
    if (c.at_end()) return fail(kShort);
    char o = c.s[c.i];
    if (o == 'Z' || o == 'z') {
        ++c.i;
    } else if (o == '+' || o == '-') {
        ++c.i;
        int oh = 0, om = 0;
        if (auto e = c.digits(2, oh)) return fail(*e);
        if (auto e = c.expect(':')) return fail(*e);
        if (auto e = c.digits(2, om)) return fail(*e);
        if (oh > 23 || om > 59) return fail(kRange);
        // "-02:30" gives -150, "+02:30" gives 150.
        offset_minutes = (oh * 60 + om) * (o == '-' ? -1 : 1);
    } else if (lower(o) == 'u') {
        // This length test also keeps the two look-ahead reads below within the text.
        if (c.s.size() - c.i < 3) return fail(kShort);
        if (lower(c.s[c.i + 1]) != 't' || lower(c.s[c.i + 2]) != 'c') return fail(kInvalid);
        c.i += 3;
    } else {
        return fail(kInvalid);
    }
    if (!c.at_end()) return fail(kTrailing);

    // Second 60 is refused, so a leap second does not read.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return fail(kRange);
    }
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(day))};
    // Catches days that pass the plain range test but are not in the month, such as 30 February.
    if (!ymd.ok()) return fail(kImpossible);
    // Nanosecond counts hold years 1678..2261 only.
    if (year < 1678 || year > 2261) return fail(kRange);
    sys_days days{ymd};
    // The offset is subtracted to reach UTC: 12:00:00+02:30 becomes 09:30:00. This may cross into
    // a neighbouring year, which still fits because the year limits stop short of the ends of the
    // 64-bit range.
    auto t = time_point_cast<nanoseconds>(days) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos) -
             minutes(offset_minutes);
    out = t;
    return std::nullopt;
}

core::Status read_value(json::Reader& r, LenientTime& out) {
    auto text = r.read_string_with(json::expect::time);
    if (!text) return std::unexpected(std::move(text).error());
    if (auto problem = parse_lenient_time(*text, out.value)) return std::unexpected(r.custom(std::move(*problem)));
    return {};
}

}  // namespace corvantide::models
