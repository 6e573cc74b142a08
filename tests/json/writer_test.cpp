/*
 * Pins the exact text of the streaming JSON writer and of the number and time formatters beneath
 * it. ObjectWriter and ListWriter share one Writer, which gathers the text in call order, and each
 * must be closed with end() before its parent goes on. Compact and pretty writers differ in
 * whitespace alone, while an answer writer also has a byte limit and reports through status() when
 * it is met.
 */
#include "json/writer.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/number_text.hpp"
#include "json/time_format.hpp"

namespace corvantide::json {
namespace {

std::string f64_text(double v) {
    char buf[kNumberBufferSize];
    // The result of format_f64 marks where the text stops, so the buffer needs no terminating
    // zero.
    return std::string(buf, format_f64(buf, v));
}

std::string f32_text(float v) {
    char buf[kNumberBufferSize];
    return std::string(buf, format_f32(buf, v));
}

TEST(JsonWriter, Float64Texts) {
    struct Case {
        double value;
        std::string_view text;
    };
    // The cases straddle the switch to exponent form: 1e15 is written out but 1e16 is not, and
    // 0.00001 is written out but 0.000001 becomes 1e-6. Whole numbers keep ".0" so that they still
    // read as floats. 5e-324 and 1.7976931348623157e308 are the smallest and largest positive
    // doubles.
    const Case cases[] = {
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {12.5, "12.5"},
        {123.456, "123.456"},
        {100.0, "100.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {0.00001, "0.00001"},
        {0.05, "0.05"},
        {0.000001, "1e-6"},
        {1.2345e-7, "1.2345e-7"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.1, "0.1"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {123456789012345.6, "123456789012345.6"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;
}

TEST(JsonWriter, Float32Texts) {
    struct Case {
        float value;
        std::string_view text;
    };
    // Digits are the fewest that identify the float, so 0.1f gives 0.1 here, against
    // 0.10000000149011612 once widened to double. The exponent form starts elsewhere than for
    // doubles: 1e13 at the top, 1e-7 at the bottom. 16777217 is 2^24+1, which a float can't hold,
    // so the literal is already 16777216 before formatting.
    const Case cases[] = {
        {0.1f, "0.1"},
        {0.85f, "0.85"},
        {1.0f, "1.0"},
        {-0.0f, "-0.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {0.000001f, "0.000001"},
        {1e-7f, "1e-7"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {16777217.0f, "16777216.0"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(f32_text(c.value), c.text) << c.text;
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string_view input;
        std::string_view text;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"\"\\\t\n\r\b\f", "\"\\\"\\\\\\t\\n\\r\\b\\f\""},
        {std::string_view("\x01", 1), "\"\\u0001\""},
        {std::string_view("\x1f", 1), "\"\\u001f\""},
        {std::string_view("\0", 1), "\"\\u0000\""},
        {"/\x7f\xc3\xa9", "\"/\x7f\xc3\xa9\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        Writer w = Writer::compact();
        w.string(c.input);
        EXPECT_EQ(w.text(), c.text);
    }
}

TEST(JsonWriter, TimeTexts) {
    using namespace std::chrono;
    const sys_seconds base = sys_days{year{2024} / May / 6} + hours{7} + minutes{8} + seconds{9};
    struct Case {
        sys_time<nanoseconds> time;
        std::string_view text;
    };
    // The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing: 120 ms gives
    // .120, and 123456700 ns needs nine digits and keeps its trailing zeros. The 1969 case is one
    // second before the epoch, so a negative count must still split into a proper date and time of
    // day.
    const Case cases[] = {
        {base, "2024-05-06T07:08:09Z"},
        {base + milliseconds{120}, "2024-05-06T07:08:09.120Z"},
        {base + microseconds{123456}, "2024-05-06T07:08:09.123456Z"},
        {base + nanoseconds{123456700}, "2024-05-06T07:08:09.123456700Z"},
        {base + nanoseconds{1}, "2024-05-06T07:08:09.000000001Z"},
        {sys_days{year{1969} / December / 31} + hours{23} + minutes{59} + seconds{59}, "1969-12-31T23:59:59Z"},
        {sys_days{year{2000} / February / 29}, "2000-02-29T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(time_text(c.time), c.text);

    // Seconds and nanoseconds are passed separately because 64-bit nanoseconds since 1970 reach
    // only about 292 years either way, far short of the years tested here.
    auto at = [](std::int64_t secs, std::uint32_t nanos) {
        char buf[kTimeBufferSize];
        return std::string(buf, format_time(buf, secs, nanos));
    };
    // Beyond four-digit years, and a time inside a leap second.
    EXPECT_EQ(at(253402300800, 0), "+10000-01-01T00:00:00Z");
    // -62167219200 is the start of year 0. Year -1 is not a leap year, so going back 365 days
    // lands on its first day.
    EXPECT_EQ(at(-62167219200 - 86400 * 365, 0), "-0001-01-01T00:00:00Z");
    // The seconds stand at 23:59:59, and nanoseconds of a full second or more mean a leap second:
    // 1500000000 is written as second 60 plus .500, not carried into July.
    EXPECT_EQ(at(1719791999, 1500000000), "2024-06-30T23:59:60.500Z");
}

TEST(JsonWriter, IntegerTexts) {
    Writer w = Writer::compact();
    ObjectWriter o(w);
    o.field_u8("a", 255);
    o.field_u64("b", 0);
    o.field_i64("c", -7);
    o.field_u64("d", 18446744073709551615ULL);
    // The minimum has no positive counterpart in int64_t, so a formatter that simply negated it
    // before taking digits would overflow.
    o.field_i64("e", std::numeric_limits<std::int64_t>::min());
    o.end();
    EXPECT_EQ(w.text(), "{\"a\":255,\"b\":0,\"c\":-7,\"d\":18446744073709551615,\"e\":-9223372036854775808}");
}

// Fields keep the order of the calls, unlike the sorted keys of ObjectBuilder. Absent optionals
// and non-finite floats still write their key, with null as the value, so a reader finds the same
// set of fields each time.
TEST(JsonWriter, CompactFraming) {
    Writer w = Writer::compact();
    ObjectWriter o(w);
    o.field_str("s", "x");
    o.field_opt_str("o", std::optional<std::string>());
    o.field_opt_u32("asn", std::nullopt);
    o.field_opt_f64("lat", std::numeric_limits<double>::quiet_NaN());
    o.field_f32("c", 0.85f);
    const std::vector<std::string> none;
    o.field_str_list("blocked_countries", none);
    const float hours[3] = {1.0f, std::numeric_limits<float>::infinity(), 0.5f};
    o.field_f32_array("h", hours);
    {
        auto inner = o.object("empty");
        inner.end();
    }
    o.end();
    EXPECT_EQ(w.text(),
              "{\"s\":\"x\",\"o\":null,\"asn\":null,\"lat\":null,\"c\":0.85,\"blocked_countries\":[],"
              "\"h\":[1.0,null,0.5],\"empty\":{}}");

    Writer empty = Writer::compact();
    ObjectWriter e(empty);
    e.end();
    EXPECT_EQ(empty.text(), "{}");
}

TEST(JsonWriter, PrettyFraming) {
    Writer w = Writer::pretty();
    {
        ListWriter list(w);
        // element() places the comma, line break and indentation before handing over the writer,
        // so it is called once per item, just before that item is written.
        ObjectWriter o(list.element());
        o.field_str("id", "a");
        o.field_str("label", "b");
        o.end();
        list.end();
    }
    EXPECT_EQ(w.text(), "[\n  {\n    \"id\": \"a\",\n    \"label\": \"b\"\n  }\n]");

    Writer nested = Writer::pretty();
    ObjectWriter o(nested);
    {
        // Empty containers stay on one line as [] and {} even in pretty form, so the line break
        // after the opening bracket has to wait for a first element.
        auto l = o.list("l");
        l.end();
    }
    {
        auto inner = o.object("e");
        inner.end();
    }
    {
        auto l = o.list("n");
        l.element().u64(1);
        l.element().u64(2);
        l.end();
    }
    o.end();
    EXPECT_EQ(nested.text(), "{\n  \"l\": [],\n  \"e\": {},\n  \"n\": [\n    1,\n    2\n  ]\n}");

    Writer empty = Writer::pretty();
    ListWriter l(empty);
    l.end();
    EXPECT_EQ(empty.text(), "[]");
}

TEST(JsonWriter, AnswerBufferStopsAtItsLimit) {
    // The text {"key":"v" is exactly 10 bytes, so it fills the buffer without error. The next
    // field fails at its leading comma.
    Writer w = Writer::answer(10);
    ObjectWriter o(w);
    o.field_str("key", "v");
    EXPECT_TRUE(o.status());
    EXPECT_EQ(w.text(), "{\"key\":\"v\"");
    o.field_str("more", "text");
    auto status = o.status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "failed to write whole buffer");
    // The piece that met the limit was placed as far as room allowed; nothing after it.
    EXPECT_EQ(w.text(), "{\"key\":\"v\"");
    // Once the limit is met the closing brace is dropped as well, and the size stays at 10.
    o.end();
    EXPECT_EQ(w.text().size(), 10u);

    Writer partial = Writer::answer(4);
    // A piece that fits in part is cut, not refused: the opening quote and abc take the 4 bytes.
    partial.string("abcdef");
    EXPECT_EQ(partial.text(), "\"abc");
    EXPECT_FALSE(partial.status());
}

}  // namespace
}  // namespace corvantide::json
