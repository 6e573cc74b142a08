/*
 * Feeds JSON text to the reader and the record rules, and compares the values read or the exact
 * error message with its position. Each record type has a read_value() overload that lists its
 * fields for read_record(), and from_body() and from_json() fill a type through it, including
 * records nested in lists and optionals. The two differ at the end of the text: from_body()
 * ignores what follows the value, from_json() refuses it. The later tests call a Reader directly,
 * where the caller must keep the order of keys and values itself.
 */
#include "json/reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/time_format.hpp"

#include "json/record.hpp"

namespace corvantide::json {
namespace {

// Records shaped like the API bodies, to drive the record rules.
struct WhitelistBody {
    std::string value;
    std::string type;
    std::optional<std::string> description;
};
// The order of the fields matters, because a record may also come as an array: ["v","t",null]
// fills value, type and description by position.
core::Status read_value(Reader& r, WhitelistBody& v) {
    return read_record(r, "WhitelistBody", v, required("value", &WhitelistBody::value),
                       required("type", &WhitelistBody::type), optional("description", &WhitelistBody::description));
}

// All three fields are required. The 16-bit ports give the list its range errors, such as 65536
// being refused with "expected u16".
struct SetPolicyBody {
    std::string process;
    bool allowed = false;
    std::vector<std::uint16_t> allowed_ports;
};
core::Status read_value(Reader& r, SetPolicyBody& v) {
    return read_record(r, "SetPolicyBody", v, required("process", &SetPolicyBody::process),
                       required("allowed", &SetPolicyBody::allowed),
                       required("allowed_ports", &SetPolicyBody::allowed_ports));
}

struct AbuseIpDbReportBody {
    std::string ip;
    std::vector<std::uint16_t> categories;
    std::string comment;
};
core::Status read_value(Reader& r, AbuseIpDbReportBody& v) {
    return read_record(r, "AbuseIpDbReportBody", v, required("ip", &AbuseIpDbReportBody::ip),
                       defaulted("categories", &AbuseIpDbReportBody::categories),
                       defaulted("comment", &AbuseIpDbReportBody::comment));
}

// With a single field, the length error has to say "1 element" and not "elements".
struct AbuseIpDbCheckBody {
    std::string ip;
};
core::Status read_value(Reader& r, AbuseIpDbCheckBody& v) {
    return read_record(r, "AbuseIpDbCheckBody", v, required("ip", &AbuseIpDbCheckBody::ip));
}

// Mixes optional fields with integers of several widths. The optional ones stand first and last,
// which matters for the array form, where position decides the field.
struct PlaybookRule {
    std::optional<std::int64_t> id;
    std::string name;
    std::string categories;
    std::string min_severity;
    std::uint32_t threshold = 0;
    std::uint64_t window_secs = 0;
    bool block_src_ip = false;
    bool block_dst_ip = false;
    bool enabled = false;
    std::optional<std::string> created_at;
};
core::Status read_value(Reader& r, PlaybookRule& v) {
    return read_record(
        r, "PlaybookRule", v, optional("id", &PlaybookRule::id), required("name", &PlaybookRule::name),
        required("categories", &PlaybookRule::categories), required("min_severity", &PlaybookRule::min_severity),
        required("threshold", &PlaybookRule::threshold), required("window_secs", &PlaybookRule::window_secs),
        required("block_src_ip", &PlaybookRule::block_src_ip), required("block_dst_ip", &PlaybookRule::block_dst_ip),
        required("enabled", &PlaybookRule::enabled), optional("created_at", &PlaybookRule::created_at));
}

// Nests records inside a list and an optional, so errors carry paths with several steps, such as
// policies[0].allowed.
struct Outer {
    std::vector<SetPolicyBody> policies;
    std::optional<WhitelistBody> entry;
};
core::Status read_value(Reader& r, Outer& v) {
    return read_record(r, "Outer", v, defaulted("policies", &Outer::policies), optional("entry", &Outer::entry));
}

// The failure detail of reading a body, or "ok".
template <class T>
std::string body_detail(std::string_view text) {
    // On failure detail() gives the path, the message and the position in one string, which lets a
    // table hold one expected text for each input.
    auto result = from_body<T>(text);
    if (result) return "ok";
    return result.error().detail();
}

struct Case {
    std::string_view input;
    std::string_view expected;
};

TEST(JsonReader, SyntaxMessagesWithPositions) {
    // Read into a list of policies so that every message of the text itself shows up.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"policies\"", "EOF while parsing an object at line 1 column 11"},
        {"{\"policies\" 1", "expected `:` at line 1 column 13"},
        {"{\"policies\":[", "policies: EOF while parsing a list at line 1 column 13"},
        {"{\"policies\":[]", "EOF while parsing an object at line 1 column 14"},
        {"{\"policies\":[] 1", "expected `,` or `}` at line 1 column 16"},
        {"{\"policies\":[],}", "trailing comma at line 1 column 16"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"policies\":[{\"process\":\"a\",\"allowed\":tru",
         "policies[0].allowed: EOF while parsing a value at line 1 column 41"},
        {"{\"policies\":[{\"process\":\"a\",\"allowed\":trux}]}",
         "policies[0].allowed: expected ident at line 1 column 42"},
        {"{\"policies\":[{\"process\":\"a\" \"x\"}]}", "policies[0]: expected `,` or `}` at line 1 column 29"},
        {"{\"policies\":[{\"process\":\"a\",\"allowed\":true,\"allowed_ports\":[1 2]}]}",
         "policies[0].allowed_ports: expected `,` or `]` at line 1 column 63"},
        {"{\"policies\":[{\"process\":\"a\",\"allowed\":true,\"allowed_ports\":[1,]}]}",
         "policies[0].allowed_ports: trailing comma at line 1 column 63"},
        {"{\"policies\":[{\"process\":\"a\",\"allowed\":true,\"allowed_ports\":[01]}]}",
         "policies[0].allowed_ports[0]: invalid number at line 1 column 62"},
        {"{\"policies\":[{\"process\":\"a\",\"allowed\":true,\"allowed_ports\":[-x]}]}",
         "policies[0].allowed_ports[0]: invalid number at line 1 column 62"},
        {"{\"policies\":[{\"process\":\"a\",\"allowed\":true,\"allowed_ports\":[1.]}]}",
         "policies[0].allowed_ports[0]: invalid number at line 1 column 63"},
        {"{\"policies\":[{\"process\":\"a\",\"allowed\":true,\"allowed_ports\":[1e]}]}",
         "policies[0].allowed_ports[0]: invalid number at line 1 column 63"},
        {"{\"policies\":[{\"process\":\"a\",\"allowed\":true,\"allowed_ports\":[1e999]}]}",
         "policies[0].allowed_ports[0]: number out of range at line 1 column 65"},
        {"{\"policies\":[{\"process\":\"a", "policies[0].process: EOF while parsing a string at line 1 column 26"},
        {"{\"policies\":[{\"process\":\"a\\q\"", "policies[0].process: invalid escape at line 1 column 28"},
        {"{\"policies\":[{\"process\":\"a\x01\"",
         "policies[0].process: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 27"},
        {"{\"policies\":[{\"process\":\"\\uDC00\"",
         "policies[0].process: lone leading surrogate in hex escape at line 1 column 31"},
        {"{\"policies\":[{\"process\":\"\\uD800x\"",
         "policies[0].process: unexpected end of hex escape at line 1 column 32"},
        {"{\"policies\":[{\"process\":\"\\uD800\\u0041\"",
         "policies[0].process: lone leading surrogate in hex escape at line 1 column 37"},
        {"{\"policies\":[{\"process\":\"\\u12G4\"", "policies[0].process: invalid escape at line 1 column 31"},
        {"{\"policies\":[{\"process\":\"\xff\"", "policies[0].process: invalid unicode code point at line 1 column 27"},
        {"{\"policies\":\n[\n{\"process\":\n?", "policies[0].process: expected value at line 4 column 1"},
        {"{\"policies\":[],\"x\":[1,2", "x: EOF while parsing a list at line 1 column 23"},
        {"{\"policies\":[],\"x\":{\"a\" 1}}", "x: expected `:` at line 1 column 25"},
        {"{\"policies\":[],\"x\":[1}", "x: expected `,` or `]` at line 1 column 22"},
        {"{\"policies\":[],\"x\":[1,]}", "x: expected value at line 1 column 23"},
    };
    // The path before a message names the value being read. A missing colon after "policies" has
    // no path because its value has not begun, while an unfinished list inside it has one. The
    // unknown key x is skipped, not stored, but its text is still checked; there [1,] gives
    // "expected value" instead of "trailing comma".
    for (const auto& c : cases) {
        EXPECT_EQ(body_detail<Outer>(c.input), c.expected) << c.input;
    }
}

// An integer outside the range is an "invalid value", while a number of another kind is an
// "invalid type": 80.5, 1e2 and -0 all count as floating point, the last because integers have no
// negative zero. A wrong scalar is reported at its last byte, but a wrong map at the byte before
// its brace, since the brace has not been consumed. A missing field is reported at the closing
// brace and a repeated one at the end of the second key.
TEST(JsonReader, ShapeMessagesWithPaths) {
    const Case cases[] = {
        {"{}", "missing field `process` at line 1 column 2"},
        {"{ }", "missing field `process` at line 1 column 3"},
        {"{\"process\":\"a\",\"allowed\":true}", "missing field `allowed_ports` at line 1 column 30"},
        {"{\"process\":\"a\",\"process\":\"b\"}", "duplicate field `process` at line 1 column 24"},
        {"{\"process\":null}", "process: invalid type: null, expected a string at line 1 column 15"},
        {"{\"process\":5}", "process: invalid type: integer `5`, expected a string at line 1 column 12"},
        {"{\"process\":\"a\",\"allowed\":1}",
         "allowed: invalid type: integer `1`, expected a boolean at line 1 column 26"},
        {"{\"process\":\"a\",\"allowed\":\"true\"}",
         "allowed: invalid type: string \"true\", expected a boolean at line 1 column 31"},
        {"{\"process\":\"a\",\"allowed\":true,\"allowed_ports\":[65536]}",
         "allowed_ports[0]: invalid value: integer `65536`, expected u16 at line 1 column 52"},
        {"{\"process\":\"a\",\"allowed\":true,\"allowed_ports\":[80,-1]}",
         "allowed_ports[1]: invalid value: integer `-1`, expected u16 at line 1 column 52"},
        {"{\"process\":\"a\",\"allowed\":true,\"allowed_ports\":[80.5]}",
         "allowed_ports[0]: invalid type: floating point `80.5`, expected u16 at line 1 column 51"},
        {"{\"process\":\"a\",\"allowed\":true,\"allowed_ports\":[1e2]}",
         "allowed_ports[0]: invalid type: floating point `100.0`, expected u16 at line 1 column 50"},
        {"{\"process\":\"a\",\"allowed\":true,\"allowed_ports\":[-0]}",
         "allowed_ports[0]: invalid type: floating point `-0.0`, expected u16 at line 1 column 49"},
        {"{\"process\":\"a\",\"allowed\":true,\"allowed_ports\":null}",
         "allowed_ports: invalid type: null, expected a sequence at line 1 column 50"},
        {"{\"process\":\"a\",\"allowed\":true,\"allowed_ports\":{}}",
         "allowed_ports: invalid type: map, expected a sequence at line 1 column 46"},
        {"\"x\"", "invalid type: string \"x\", expected struct SetPolicyBody at line 1 column 3"},
        {"12", "invalid type: integer `12`, expected struct SetPolicyBody at line 1 column 2"},
        {"[\"a\",true]", "invalid length 2, expected struct SetPolicyBody with 3 elements at line 1 column 10"},
        {"[\"a\",true,[],1]", "trailing characters at line 1 column 14"},
        {"[\"a\",true,[],]", "trailing comma at line 1 column 14"},
        {"[\"a\",1,[]]", "[1]: invalid type: integer `1`, expected a boolean at line 1 column 6"},
        {"{\"Process\":\"a\",\"allowed\":true,\"allowed_ports\":[]}", "missing field `process` at line 1 column 49"},
    };
    // In the array form, too few elements give a length error at the closing bracket, while a
    // fourth element is reported as trailing characters where it starts. Names are compared with
    // case, so "Process" is skipped as unknown and process counts as missing.
    for (const auto& c : cases) {
        EXPECT_EQ(body_detail<SetPolicyBody>(c.input), c.expected) << c.input;
    }
}

TEST(JsonReader, AcceptedRecordForms) {
    // Combines what the object form allows: fields in another order, an unknown key with a nested
    // value, and text after the end. Both limits of the port range are accepted.
    auto policy = from_body<SetPolicyBody>(
        "{\"comment\":{\"a\":[1,{\"b\":null}]},\"allowed_ports\":[0,65535],\"allowed\":true,\"process\":\"p\\u00e9\"} trailing");
    ASSERT_TRUE(policy) << policy.error().detail();
    EXPECT_EQ(policy->process, "p\xc3\xa9");
    EXPECT_TRUE(policy->allowed);
    EXPECT_EQ(policy->allowed_ports, (std::vector<std::uint16_t>{0, 65535}));

    auto report = from_body<AbuseIpDbReportBody>("[\"1.2.3.4\"]");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->ip, "1.2.3.4");
    EXPECT_TRUE(report->categories.empty());
    EXPECT_EQ(report->comment, "");
    auto report_obj = from_body<AbuseIpDbReportBody>("{\"ip\":\"1.2.3.4\"}");
    ASSERT_TRUE(report_obj);
    EXPECT_TRUE(report_obj->categories.empty());

    // In the array form null stands for an optional field that has no value.
    auto whitelist = from_body<WhitelistBody>("[\"v\",\"t\",null]");
    ASSERT_TRUE(whitelist);
    EXPECT_EQ(whitelist->description, std::nullopt);
    // An optional field may be missing from an object but not from an array: unlike a defaulted
    // field, it still needs its place, so two elements are one too few.
    EXPECT_EQ(body_detail<WhitelistBody>("[\"v\",\"t\"]"),
              "invalid length 2, expected struct WhitelistBody with 3 elements at line 1 column 9");
    EXPECT_EQ(body_detail<AbuseIpDbCheckBody>("[]"),
              "invalid length 0, expected struct AbuseIpDbCheckBody with 1 element at line 1 column 2");

    auto rule = from_body<PlaybookRule>(
        "{\"name\":\"n\",\"categories\":\"c\",\"min_severity\":\"high\",\"threshold\":3,\"window_secs\":60,"
        "\"block_src_ip\":true,\"block_dst_ip\":false,\"enabled\":true}");
    // The input has neither id nor created_at, and every required field is present.
    ASSERT_TRUE(rule) << rule.error().detail();
    EXPECT_EQ(rule->id, std::nullopt);
    EXPECT_EQ(rule->threshold, 3u);
    // The leading null fills id, so only the last place, created_at, is missing: nine elements
    // instead of ten.
    EXPECT_EQ(body_detail<PlaybookRule>("[null,\"n\",\"c\",\"high\",3,60,true,false,true]"),
              "invalid length 9, expected struct PlaybookRule with 10 elements at line 1 column 42");
}

TEST(JsonReader, NestingLimitCountsOnlyWhatIsRead) {
    // Lists of lists read into the target: 127 levels are read, a 128th is refused.
    auto nested = [](int depth) {
        // Builds balanced brackets: nested(2) is [[]].
        return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    };
    using Deep = std::vector<std::vector<std::vector<std::uint8_t>>>;
    // Three levels match the three vectors of Deep, the innermost being an empty list of bytes.
    EXPECT_TRUE(from_body<Deep>(nested(3)));
    // A skipped value may nest far deeper, and an unterminated one cannot exhaust the stack.
    std::string skipped = "{\"ip\":\"a\",\"x\":" + nested(200) + "}";
    EXPECT_EQ(body_detail<AbuseIpDbCheckBody>(skipped), "ok");
    // More than two million open brackets under an unknown key; skipping them with one call for
    // each level would run out of stack.
    std::string huge = "{\"x\":" + std::string(2 * 1024 * 1024, '[');
    // The text is a single line, so running out of input after its last byte makes the column
    // equal to its length.
    EXPECT_EQ(body_detail<AbuseIpDbCheckBody>(huge),
              "x: EOF while parsing a list at line 1 column " + std::to_string(huge.size()));
}

TEST(JsonReader, FinishRefusesTrailingText) {
    // Spaces and a newline after the value are not trailing text.
    EXPECT_TRUE(from_json<AbuseIpDbCheckBody>("{\"ip\":\"a\"} \n"));
    auto trailing = from_json<AbuseIpDbCheckBody>("{\"ip\":\"a\"} x");
    ASSERT_FALSE(trailing);
    // The position is that of the x itself, after the skipped space.
    EXPECT_EQ(trailing.error().message(), "trailing characters at line 1 column 12");
    // The same text passes here because from_body() stops after the value.
    EXPECT_EQ(body_detail<AbuseIpDbCheckBody>("{\"ip\":\"a\"} x"), "ok");
}

TEST(JsonReader, IntegerRanges) {
    struct IntCase {
        std::string_view input;
        std::string_view expected;
    };
    // Returns the number or the error as text, so accepted and refused inputs share one table.
    // Each call starts a new Reader on the bare number.
    auto read_i64 = [](std::string_view text) -> std::string {
        Reader r(text);
        auto v = r.read_i64();
        return v ? std::to_string(*v) : v.error().message();
    };
    auto read_u64 = [](std::string_view text) -> std::string {
        Reader r(text);
        auto v = r.read_u64();
        return v ? std::to_string(*v) : v.error().message();
    };
    // Both limits of the type are accepted. One above the maximum still fits an unsigned 64-bit
    // integer, so it stays an integer and is out of range; one below the minimum fits no 64-bit
    // integer, so it is read as floating point and has the wrong type.
    const IntCase i64_cases[] = {
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {"-9223372036854775809",
         "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 20"},
        {"-7", "-7"},
    };
    for (const auto& c : i64_cases) EXPECT_EQ(read_i64(c.input), c.expected) << c.input;
    // The largest value is accepted, and one more, 2 to the power of 64, becomes floating point
    // and is refused for its type.
    const IntCase u64_cases[] = {
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20"},
        {"0", "0"},
    };
    for (const auto& c : u64_cases) EXPECT_EQ(read_u64(c.input), c.expected) << c.input;
}

TEST(JsonReader, HandWrittenReaderKeepsKeysAcrossNestedReads) {
    // The first key contains an escape, so its name does not appear in the input as such and has
    // to be decoded into storage of the reader's own.
    Reader r(R"({"a\u0062":{"x":"\u0041"},"plain":[1]})");
    ASSERT_TRUE(r.begin_object("struct T"));
    auto first = r.next_key();
    ASSERT_TRUE(first && *first);
    // This view is kept while the nested object is read, which is the point of the test.
    std::string_view escaped = **first;
    ASSERT_TRUE(r.begin_object("struct Inner"));
    auto inner = r.next_key();
    ASSERT_TRUE(inner && *inner);
    // A second escaped string is decoded while the outer key is still held; sharing one buffer
    // between them would overwrite the key.
    auto text = r.read_string();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "A");
    // The result has two layers: it holds a value because reading worked, and that value is empty
    // because the object has ended. This call also closes the inner object, so the next one
    // continues with the outer.
    auto end = r.next_key();
    ASSERT_TRUE(end && !*end);
    EXPECT_EQ(escaped, "ab");
    auto second = r.next_key();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, "plain");
    // The value of a key has to be read or skipped before the next key is asked for.
    ASSERT_TRUE(r.skip_value());
    auto done = r.next_key();
    ASSERT_TRUE(done && !*done);
    // Comes last, once the call above has closed the outer object.
    EXPECT_TRUE(r.finish());
}

TEST(JsonReader, TimeValues) {
    struct TimeCase {
        std::string_view input;
        std::string_view expected;  // the time written back, or the error
    };
    // Offsets are converted to UTC: 07:08:09 at +02:00 becomes 05:08:09, and at -01:30 it becomes
    // 08:38:09. A fraction keeps its digits, so .120 does not become .12. Lower-case letters or a
    // space as separator are accepted, but a time without an offset is not. 2023 is no leap year,
    // so 29 February is out of range. Text errors are reported at the closing quote, because the
    // string is read whole before it is parsed.
    const TimeCase cases[] = {
        {R"("2024-05-06T07:08:09Z")", "2024-05-06T07:08:09Z"},
        {R"("2024-05-06T07:08:09.120+02:00")", "2024-05-06T05:08:09.120Z"},
        {R"("2024-05-06t07:08:09.123456789z")", "2024-05-06T07:08:09.123456789Z"},
        {R"("2024-05-06 07:08:09-01:30")", "2024-05-06T08:38:09Z"},
        {R"("2024-05-06T07:08")", "premature end of input at line 1 column 18"},
        {R"("2024-05-06T07:08:09")", "premature end of input at line 1 column 21"},
        {R"("2024-05-06X07:08:09Z")", "input contains invalid characters at line 1 column 22"},
        {R"("2024-05-06T07:08:09Z ")", "trailing input at line 1 column 23"},
        {R"("2024-13-06T07:08:09Z")", "input is out of range at line 1 column 22"},
        {R"("2023-02-29T07:08:09Z")", "input is out of range at line 1 column 22"},
        {R"(1715000000)",
         "invalid type: integer `1715000000`, expected an RFC 3339 formatted date and time string at line 1 column 10"},
    };
    for (const auto& c : cases) {
        Reader r(c.input);
        core::SysNanos time{};
        auto status = read_value(r, time);
        // A time that was read is written back as text, so one expected string serves for both
        // outcomes.
        EXPECT_EQ(status ? time_text(time) : status.error().message(), c.expected) << c.input;
    }
    Reader r(R"("x")");
    core::SysNanos time{};
    ASSERT_FALSE(read_value(r, time));
    // The input is well-formed JSON and only its content is no time, so the failure counts as one
    // of data.
    EXPECT_EQ(r.failure()->kind, FailureKind::Data);
}

}  // namespace
}  // namespace corvantide::json
