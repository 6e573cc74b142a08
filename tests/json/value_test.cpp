/*
 * Builds and parses JSON values and compares their exact text, so key order, number form and null
 * handling are all pinned. Objects come either from ObjectBuilder, consumed by finish(), or from
 * parse(), and both go through to_text(). The parser's refusal of deep nesting is checked by
 * message and column.
 */
#include "json/value.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace corvantide::json {
namespace {

// Order is by byte, so "Zeta" (Z is 0x5A) precedes "asn" (a is 0x61), and "asn" precedes "asn_org"
// as its prefix. The second "name" replaces the first instead of adding a key.
TEST(JsonValue, KeysComeOutByteWiseSorted) {
    ObjectBuilder b;
    b.field_str("name", "n");
    b.field_id(std::nullopt);
    b.field_str("created_at", "t");
    b.field_str("asn_org", "o");
    b.field_str("asn", "a");
    b.field_str("Zeta", "z");
    b.field_str("name", "second");
    EXPECT_EQ(to_text(std::move(b).finish()),
              "{\"Zeta\":\"z\",\"asn\":\"a\",\"asn_org\":\"o\",\"created_at\":\"t\",\"id\":null,\"name\":\"second\"}");
}

TEST(JsonValue, FieldConversions) {
    // Floats are widened to double here, so 0.1f prints the double's digits, 0.10000000149011612,
    // and not 0.1. NaN has no JSON form and becomes null in its place, which keeps the array at
    // three elements.
    const float hours[3] = {0.5f, std::numeric_limits<float>::quiet_NaN(), 0.1f};
    ObjectBuilder arrays;
    arrays.field_f32_array("active_hours", hours);
    const std::pair<std::string, std::string_view> cases[] = {
        {to_text(Value(0.1f)), "0.10000000149011612"},
        {to_text(Value(0.5f)), "0.5"},
        {to_text(Value(std::numeric_limits<float>::infinity())), "null"},
        {to_text(Value(std::nan(""))), "null"},
        {to_text(Value(1.0)), "1.0"},
        {to_text(Value(std::int32_t{-3})), "-3"},
        {to_text(Value(std::int64_t{3})), "3"},
        {to_text(Value(std::uint8_t{255})), "255"},
        {to_text(Value("EmailClient")), "\"EmailClient\""},
        {to_text(std::move(arrays).finish()), "{\"active_hours\":[0.5,null,0.10000000149011612]}"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);

    ObjectBuilder b;
    b.field_opt_f64("a", std::nullopt);
    b.field_opt_f64("b", std::numeric_limits<double>::infinity());
    b.field_opt_f64("c", 1.0);
    b.field_datetime("created_at", std::chrono::sys_seconds{std::chrono::seconds{0}} + std::chrono::milliseconds{5});
    EXPECT_EQ(to_text(std::move(b).finish()),
              "{\"a\":null,\"b\":null,\"c\":1.0,\"created_at\":\"1970-01-01T00:00:00.005Z\"}");
}

TEST(JsonValue, ParsesAndWritesBack) {
    // A repeated key keeps its last value: the long array under "b" gives way to [].
    auto v = parse(" {\"b\":[1,-2,2.5,-0,true,null,\"x\\n\"],\"a\":{},\"b\":[]} ");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_text(*v), "{\"a\":{},\"b\":[]}");
    // -0 comes back as -0.0 because an integer can't hold the sign of zero, while
    // 18446744073709551615 (2^64-1) must keep all its digits, which a double would round.
    auto w = parse("[1,-2,2.5,-0,true,null,\"x\\n\",18446744073709551615]");
    ASSERT_TRUE(w);
    EXPECT_EQ(to_text(*w), "[1,-2,2.5,-0.0,true,null,\"x\\n\",18446744073709551615]");
    EXPECT_EQ(to_pretty_text(*parse("{\"a\":[1]}")), "{\n  \"a\": [\n    1\n  ]\n}");
}

TEST(JsonValue, NestingLimitOf127) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(127)));
    auto refused = parse(nested(128));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    // Each opening is 5 characters, so the 128th brace stands at column 127*5+1 = 636. Nothing is
    // closed, so the depth error has to come before the end of input is noticed.
    for (int i = 0; i < 128; ++i) objects += "{\"k\":";
    auto deep_objects = parse(objects);
    ASSERT_FALSE(deep_objects);
    EXPECT_EQ(deep_objects.error().message(), "recursion limit exceeded at line 1 column 636");
}

}  // namespace
}  // namespace corvantide::json
