#include "core/time_text.hpp"

#include <gtest/gtest.h>

namespace corvantide::core {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-15T19:31:04 UTC plus a sub-second part.
SysNanos at(nanoseconds sub = 0ns) { return SysNanos{sys_days{year{2026} / 12 / 15}} + 19h + 31min + 4s + sub; }

TEST(TimeText, WrittenFormsByFraction) {
    struct Case {
        nanoseconds sub;
        const char* json;
        const char* db;
        const char* log;
    };
    const Case cases[] = {
        {0ns, "2026-12-15T19:31:04Z", "2026-12-15T19:31:04+00:00", "2026-12-15T19:31:04.000000Z"},
        {250ms, "2026-12-15T19:31:04.250Z", "2026-12-15T19:31:04.250+00:00", "2026-12-15T19:31:04.250000Z"},
        {1ms, "2026-12-15T19:31:04.001Z", "2026-12-15T19:31:04.001+00:00", "2026-12-15T19:31:04.001000Z"},
        {123456us, "2026-12-15T19:31:04.123456Z", "2026-12-15T19:31:04.123456+00:00", "2026-12-15T19:31:04.123456Z"},
        {1us, "2026-12-15T19:31:04.000001Z", "2026-12-15T19:31:04.000001+00:00", "2026-12-15T19:31:04.000001Z"},
        // The log stamp truncates to microseconds, it never rounds into the next second.
        {999999999ns, "2026-12-15T19:31:04.999999999Z", "2026-12-15T19:31:04.999999999+00:00",
         "2026-12-15T19:31:04.999999Z"},
        {1ns, "2026-12-15T19:31:04.000000001Z", "2026-12-15T19:31:04.000000001+00:00", "2026-12-15T19:31:04.000000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(rfc3339_json(at(c.sub)), c.json);
        EXPECT_EQ(rfc3339_db(at(c.sub)), c.db);
        EXPECT_EQ(rfc3339_log(at(c.sub)), c.log);
    }
}

TEST(TimeText, CalendarEdges) {
    struct Case {
        SysNanos time;
        const char* json;
        const char* compact;
    };
    const Case cases[] = {
        {SysNanos{}, "1970-01-01T00:00:00Z", "19700101_000000"},
        // Before the epoch the fraction still counts forward from the whole second below.
        {SysNanos{} - 1ms, "1969-12-31T23:59:59.999Z", "19691231_235959"},
        {SysNanos{sys_days{year{2024} / 2 / 29}} + 23h + 59min + 59s, "2024-02-29T23:59:59Z", "20240229_235959"},
        {SysNanos{sys_days{year{2025} / 3 / 14}} + 9h + 30min + 1s, "2025-03-14T09:30:01Z", "20250314_093001"},
        {SysNanos{sys_days{year{2000} / 1 / 1}} + 5h + 6min + 7s + 80ms, "2000-01-01T05:06:07.080Z", "20000101_050607"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rfc3339_json(c.time), c.json);
        EXPECT_EQ(compact_stamp(c.time), c.compact);
    }
}

TEST(TimeText, ParsesOffsetsAndFractions) {
    struct Case {
        const char* text;
        SysNanos expected;
    };
    const Case cases[] = {
        {"2026-12-15T19:31:04Z", at()},
        {"2026-12-15T19:31:04+00:00", at()},
        {"2026-12-15t19:31:04z", at()},
        {"2026-12-15 19:31:04+00:00", at()},
        {"2026-12-15T21:31:04+02:00", at()},
        {"2026-12-15T14:01:04-05:30", at()},
        {"2026-12-16T00:31:04+05:00", at()},
        {"2026-12-15T19:31:04.5Z", at(500ms)},
        {"2026-12-15T19:31:04.250+00:00", at(250ms)},
        {"2026-12-15T19:31:04.123456789Z", at(123456789ns)},
        // Digits past nanoseconds carry no representable time and are dropped.
        {"2026-12-15T19:31:04.1234567891Z", at(123456789ns)},
        // A leap second reads as the first second of the next minute.
        {"2016-12-31T23:59:60Z", SysNanos{sys_days{year{2017} / 1 / 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(TimeText, WrittenFormsReadBack) {
    for (nanoseconds sub : {nanoseconds{0}, nanoseconds{250ms}, nanoseconds{123456us}, nanoseconds{1}}) {
        EXPECT_EQ(parse_rfc3339(rfc3339_json(at(sub))), at(sub));
        EXPECT_EQ(parse_rfc3339(rfc3339_db(at(sub))), at(sub));
    }
}

TEST(TimeText, RejectsMalformedRfc3339) {
    const char* cases[] = {
        "",
        "2026-12-15T19:31:04",        // no offset
        "2026-12-15",                 // date only
        "2026-12-15X19:31:04Z",       // bad separator
        "2026-12-15T19:31:04.Z",      // point without digits
        "2026-12-15T19:31:04+0000",   // offset without colon
        "2026-12-15T19:31:04+00",     // offset too short
        "2026-12-15T19:31:04+24:00",  // offset hour out of range
        "2026-12-15T19:31:04+00:60",  // offset minute out of range
        "2026-12-15T19:31:04Z ",      // trailing text
        " 2026-12-15T19:31:04Z",      // leading text
        "2026-13-01T00:00:00Z",       // month 13
        "2026-02-29T00:00:00Z",       // not a leap year
        "2026-04-31T00:00:00Z",       // April has 30 days
        "2026-12-15T24:00:00Z",       // hour 24
        "2026-12-15T19:60:00Z",       // minute 60
        "2026-12-15T19:31:61Z",       // second 61
        "2026-1-15T19:31:04Z",        // one-digit month
        "+2026-12-15T19:31:04Z",      // signed year
        "2026-12-15T19:31:04.12a4Z",  // letter in the fraction
        "0001-01-01T00:00:00Z",       // before what nanoseconds can hold
        "9999-12-31T23:59:59Z",       // after it
    };
    for (const char* text : cases) {
        EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
    }
}

TEST(TimeText, SqliteDatetimeForm) {
    EXPECT_EQ(sqlite_datetime(at(999ms)), "2026-12-15 19:31:04");
    EXPECT_EQ(parse_sqlite_datetime("2026-12-15 19:31:04"), floor<seconds>(at()));
    const char* bad[] = {"2026-12-15T19:31:04", "2026-12-15 19:31:04Z", "2026-12-15 19:31",
                         "2026-02-30 00:00:00", "2026-12-15 19:31:60",  ""};
    for (const char* text : bad) {
        EXPECT_FALSE(parse_sqlite_datetime(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace corvantide::core
