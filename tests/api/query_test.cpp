/*
 * Checks how query strings are turned into typed parameters and which message a bad one gives. The
 * typed reader returns either the filled structure or an error text, and query_rejection turns
 * such a text into the 400 answer. The map reader is the lenient counterpart that accepts repeated
 * keys and bare names. The cases concentrate on the edges: number limits, absent against empty
 * values, and percent-decoding.
 */
#include "api/query.hpp"

#include <gtest/gtest.h>

namespace corvantide::api {
namespace {

TEST(QueryReader, ConnectionsQueryTable) {
    // Decoding comes before parsing: %2B5 becomes "+5", a valid number, while a bare + becomes a
    // space and makes the digit check fail. Keys are case-sensitive, so Limit is an unknown key
    // and its value zz is never parsed. Pairs are read from left to right, which is why
    // limit=x&limit=2 reports the bad digit and not the duplicate.
    struct Case {
        const char* query;
        std::optional<bool> raw;
        std::optional<std::int64_t> limit;
        const char* error;  // nullptr when accepted
    } cases[] = {
        {"", std::nullopt, std::nullopt, nullptr},
        {"raw=true&limit=5", true, 5, nullptr},
        {"limit=-5", std::nullopt, -5, nullptr},
        {"limit=%2B5", std::nullopt, 5, nullptr},
        {"limit=-9223372036854775808", std::nullopt, INT64_MIN, nullptr},
        {"&&limit=1&", std::nullopt, 1, nullptr},
        {"other=x&Limit=zz", std::nullopt, std::nullopt, nullptr},
        {"raw=yes", {}, {}, "provided string was not `true` or `false`"},
        {"raw", {}, {}, "provided string was not `true` or `false`"},
        {"limit=abc", {}, {}, "invalid digit found in string"},
        {"limit=+5", {}, {}, "invalid digit found in string"},
        {"limit=5.0", {}, {}, "invalid digit found in string"},
        {"limit=-", {}, {}, "invalid digit found in string"},
        {"limit=", {}, {}, "cannot parse integer from empty string"},
        {"limit=9223372036854775808", {}, {}, "number too large to fit in target type"},
        {"limit=-9223372036854775809", {}, {}, "number too small to fit in target type"},
        {"limit=1&limit=2", {}, {}, "duplicate field `limit`"},
        {"limit=x&limit=2", {}, {}, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto q = read_query<ConnectionsQuery>(c.query);
        if (c.error) {
            // Must stop the test on failure, because the next line reads the error, which exists
            // only when there is no value.
            ASSERT_FALSE(q.has_value()) << c.query;
            EXPECT_EQ(q.error(), c.error) << c.query;
        } else {
            ASSERT_TRUE(q.has_value()) << c.query << ": " << q.error();
            EXPECT_EQ(q->raw, c.raw) << c.query;
            EXPECT_EQ(q->limit, c.limit) << c.query;
        }
    }
}

TEST(QueryReader, BlacklistDefaultsAndUnsignedRange) {
    auto d = read_query<BlacklistQuery>("");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->confidence_minimum, 75);
    EXPECT_EQ(d->limit, 10000);
    // An explicit 0 is kept and not replaced by the default of 10000.
    auto zero = read_query<BlacklistQuery>("limit=0&confidence_minimum=%2B90");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->limit, 0);
    EXPECT_EQ(zero->confidence_minimum, 90);
    // For an unsigned field the minus sign is itself an invalid digit, so there is no "too small"
    // message here.
    EXPECT_EQ(read_query<BlacklistQuery>("confidence_minimum=-1").error(), "invalid digit found in string");
    EXPECT_EQ(read_query<BlacklistQuery>("limit=70000").error(), "number too large to fit in target type");
    // 65535 is the largest limit accepted, the top of a 16-bit unsigned field.
    EXPECT_EQ(read_query<BlacklistQuery>("limit=65535")->limit, 65535);
}

TEST(QueryReader, TextFieldsKeepEmptyAndDecodedValues) {
    auto t = read_query<ThreatListQuery>("search=&category=a+b%20c");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->search.has_value());
    // "search=" gives a present but empty text, unlike severity, which was not sent and stays
    // unset.
    EXPECT_EQ(*t->search, "");
    EXPECT_EQ(t->category, "a b c");
    EXPECT_FALSE(t->severity.has_value());

    // The key is spelled ty; type counts as unknown and is skipped without an error.
    EXPECT_FALSE(read_query<WhitelistQuery>("type=ip")->ty.has_value());
    EXPECT_EQ(read_query<WhitelistQuery>("ty=ip")->ty, "ip");
    EXPECT_FALSE(read_query<ThreatAlertsQuery>("Limit=5")->limit.has_value());
    EXPECT_EQ(read_query<ThreatAlertsQuery>("offset=1&offset=2").error(), "duplicate field `offset`");
}

TEST(QueryReader, RequiredFieldAndLossyDecoding) {
    // Only an absent key is an error for this required field; an empty value is passed on.
    EXPECT_EQ(read_query<VpnCheckQuery>("").error(), "missing field `ip`");
    EXPECT_EQ(read_query<VpnCheckQuery>("ip=")->ip, "");
    EXPECT_EQ(read_query<VpnCheckQuery>("ip=%C3%A9")->ip, "\xC3\xA9");
    // An invalid byte becomes U+FFFD, the three bytes EF BF BD. The expected literal is split
    // because the letter a would otherwise be read as a further digit of the \xBD escape.
    EXPECT_EQ(read_query<VpnCheckQuery>("ip=%FFa")->ip,
              "\xEF\xBF\xBD"
              "a");
    // Two bytes of an unfinished three-byte character give a single replacement, not one per byte.
    EXPECT_EQ(read_query<VpnCheckQuery>("ip=%E2%82")->ip, "\xEF\xBF\xBD");
    // A percent sign without two hex digits after it stays as it is.
    EXPECT_EQ(read_query<VpnCheckQuery>("ip=50%zz")->ip, "50%zz");
}

TEST(QueryReader, MapKeepsLastValueAndNeverRefuses) {
    // Unlike the typed reader, which refuses a repeated field, the map lets the later value win. A
    // key without "=" gets an empty value, and an empty key is stored too.
    auto m = read_query_map("hours=1&hours=48&x&=v");
    EXPECT_EQ(m.at("hours"), "48");
    EXPECT_EQ(m.at("x"), "");
    EXPECT_EQ(m.at(""), "v");
}

TEST(QueryReader, RejectionAnswer) {
    Response r = query_rejection("invalid digit found in string");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Failed to deserialize query string: invalid digit found in string");
}

}  // namespace
}  // namespace corvantide::api
