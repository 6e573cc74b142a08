/*
 * Checks the reader for sync responses, which hold a list of signatures and a list of community
 * alerts. A table pairs input texts with the start of the expected error, or with nothing when the
 * text must read. A second test looks at the values read, mainly the optional app name. Both the
 * response and its alerts may be objects or arrays in field order.
 */
#include "models/sync_response.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvantide::models {
namespace {

// The marker in angle brackets stands for success, so a single string comparison covers both
// outcomes.
std::string error_of(const std::string& text) {
    auto r = read_sync_response(text);
    return r ? std::string("<read>") : r.error().message();
}

TEST(SyncResponseJson, ShapesAndErrors) {
    struct Case {
        std::string text;
        std::string error_prefix;  // empty: reads
    };
    // Leaves out app_name, the one alert field that is not required.
    const std::string alert = R"({"severity":"high","message":"m","seen_by_n_clients":3})";
    // In an alert array the app name cannot be skipped: it holds the third place, so
    // ["high","m",3] fails because 3 is read as that string. Too few values give an invalid
    // length, too many give trailing characters. "Severity" is an unknown key and is skipped, so
    // the error names the missing severity. A repeated app_name is refused even if the first was
    // null. The client count stops at 4294967295, the largest u32.
    const Case cases[] = {
        {R"({"updated_signatures":[],"community_alerts":[]})", ""},
        {R"({"community_alerts":[]})", "missing field `updated_signatures`"},
        {R"({"updated_signatures":[]})", "missing field `community_alerts`"},
        {R"({"updated_signatures":[],"x":{"a":[1,[2]]},"community_alerts":[]})", ""},
        {"[[],[]]", ""},
        {"[[]]", "invalid length 1, expected struct SyncResponse with 2 elements"},
        {"[]", "invalid length 0, expected struct SyncResponse with 2 elements"},
        {"[[],[],[]]", "trailing characters"},
        {"7", "invalid type: integer `7`, expected struct SyncResponse"},
        {R"({"updated_signatures":[],"community_alerts":null})", "invalid type: null, expected a sequence"},
        {R"({"updated_signatures":{},"community_alerts":[]})", "invalid type: map, expected a sequence"},
        {R"({"updated_signatures":[],"updated_signatures":[],"community_alerts":[]})",
         "duplicate field `updated_signatures`"},
        {R"({"updated_signatures":[],"community_alerts":[)" + alert + "]}", ""},
        {R"({"updated_signatures":[],"community_alerts":[["high","m",null,3]]})", ""},
        {R"({"updated_signatures":[],"community_alerts":[["high","m",3]]})",
         "invalid type: integer `3`, expected a string"},
        {R"({"updated_signatures":[],"community_alerts":[["high","m"]]})",
         "invalid length 2, expected struct CommunityAlert with 4 elements"},
        {R"({"updated_signatures":[],"community_alerts":[["high","m",null,3,4]]})", "trailing characters"},
        {R"({"updated_signatures":[],"community_alerts":[5]})",
         "invalid type: integer `5`, expected struct CommunityAlert"},
        {R"({"updated_signatures":[],"community_alerts":[{"severity":"a","severity":"b","message":"m","seen_by_n_clients":1}]})",
         "duplicate field `severity`"},
        {R"({"updated_signatures":[],"community_alerts":[{"app_name":null,"app_name":"x","severity":"a","message":"m","seen_by_n_clients":1}]})",
         "duplicate field `app_name`"},
        {R"({"updated_signatures":[],"community_alerts":[{"Severity":"a","message":"m","seen_by_n_clients":1}]})",
         "missing field `severity`"},
        {R"({"updated_signatures":[],"community_alerts":[{"severity":"","message":"m","seen_by_n_clients":-1}]})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"updated_signatures":[],"community_alerts":[{"severity":"","message":"m","seen_by_n_clients":4294967296}]})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"updated_signatures":[],"community_alerts":[{"severity":"","message":"m","seen_by_n_clients":3.0}]})",
         "invalid type: floating point `3.0`, expected u32"},
        {R"({"updated_signatures":[],"community_alerts":[{"severity":"","message":"m","seen_by_n_clients":4294967295}]})",
         ""},
        {R"({"updated_signatures":[],"community_alerts":[]} x)", "trailing characters"},
    };
    for (const Case& c : cases) {
        std::string got = error_of(c.text);
        if (c.error_prefix.empty()) {
            EXPECT_EQ(got, "<read>") << c.text;
        } else {
            // The comparison covers the prefix only, so the table needs no columns; substr simply
            // returns less when the message is shorter.
            EXPECT_EQ(got.substr(0, c.error_prefix.size()), c.error_prefix) << c.text << "\n" << got;
            // Each error must still carry a position, whatever its numbers are.
            EXPECT_NE(got.find(" at line "), std::string::npos) << got;
        }
    }
}

TEST(SyncResponseJson, CommunityAlertAppNameAbsentOrNullIsNone) {
    // One list mixes both alert forms: app_name absent, then null, then given by place in an
    // array.
    auto r = read_sync_response(
        R"({"updated_signatures":[],"community_alerts":[{"severity":"weird","message":"m","seen_by_n_clients":0},)"
        R"({"severity":"high","message":"n","app_name":null,"seen_by_n_clients":2},)"
        R"(["low","o","app.exe",9]]})");
    ASSERT_TRUE(r) << r.error().message();
    // The size must hold before the elements are indexed below.
    ASSERT_EQ(r->community_alerts.size(), 3u);
    // The severity is kept as free text, so a word outside the known names is not refused, and a
    // count of 0 is valid.
    EXPECT_EQ(r->community_alerts[0], (CommunityAlert{"weird", "m", std::nullopt, 0}));
    EXPECT_EQ(r->community_alerts[1].app_name, std::nullopt);
    EXPECT_EQ(r->community_alerts[2], (CommunityAlert{"low", "o", "app.exe", 9}));
}

}  // namespace
}  // namespace corvantide::models
