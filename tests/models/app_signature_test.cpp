/*
 * Checks how NetworkBehavior and AppSignature records are read from and written to JSON, and how
 * sync profiles are derived from signatures. The helpers start from one valid text and change a
 * single part of it, so an error can be traced to that change. behavior_text() supplies the nested
 * object that signature_text() wraps, and error_of() turns a read into a string for the case
 * tables. The expected texts also fix the written field order and number format, so a change to
 * either shows up here.
 */
#include "models/app_signature.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "json/value.hpp"
#include "models/sync_profile.hpp"

namespace corvantide::models {
namespace {

using namespace std::chrono_literals;

// A behaviour with empty lists, all numbers zero, Regular, no beacon interval and text/plain.
constexpr std::string_view kZeroBehavior =
    R"({"typical_ports":[],"typical_asns":[],"avg_bytes_per_session":0.0,"upload_download_ratio":0.0,)"
    R"("payload_entropy_avg":0.0,"payload_entropy_std":0.0,)"
    R"("active_hours":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],)"
    R"("burst_pattern":"Regular","beacon_interval_secs":null,"packet_size_mean":0.0,"packet_size_std":0.0,)"
    R"("packet_size_histogram":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],"dominant_data_type":"text/plain"})";

// Returns the zero behaviour, with the value of one key swapped if a key is given. The key must
// occur in kZeroBehavior, as the result of the search is used unchecked. The replacement goes in
// as raw JSON, so text values need their own quotes.
std::string behavior_text(std::string_view replace_key = {}, std::string_view replacement = {}) {
    std::string text(kZeroBehavior);
    if (!replace_key.empty()) {
        // The quotes and colon make the search match a whole key, not part of a longer name or a
        // value.
        std::string key = "\"" + std::string(replace_key) + "\":";
        auto at = text.find(key);
        auto value_start = at + key.size();
        // The value ends at the comma or brace that closes it at depth 0.
        int depth = 0;
        std::size_t end = value_start;
        for (; end < text.size(); ++end) {
            char c = text[end];
            if (c == '[' || c == '{') ++depth;
            if (c == ']' || c == '}') {
                // Tested before the decrement: a closer met at depth 0 belongs to the enclosing
                // object, which is how the value of the last key, dominant_data_type, ends.
                if (depth == 0) break;
                --depth;
            }
            // Commas inside a list are passed over. For typical_ports the opening bracket raises
            // the depth to 1, its closer brings it back to 0, and the next comma ends the value.
            if (c == ',' && depth == 0) break;
        }
        text.replace(value_start, end - value_start, replacement);
    }
    return text;
}

// Removes one member together with one neighbouring comma, so the text stays valid JSON. The key
// must be present.
std::string without_key(std::string text, std::string_view key) {
    std::string needle = "\"" + std::string(key) + "\":";
    auto at = text.find(needle);
    // A comma followed by a quote is taken as the start of the next key. Commas between numbers do
    // not match, so numeric lists are passed over, but a value that contains this pair itself
    // would be cut short.
    auto end = text.find(",\"", at + needle.size());
    if (end == std::string::npos) {
        text.erase(at - 1, text.size() - 1 - (at - 1));  // last member: drop the comma before it
    } else {
        // The length includes the comma at end, leaving the next key right after whatever preceded
        // the removed one.
        text.erase(at, end + 1 - at);
    }
    return text;
}

// Members are in the order serialize() writes them, because the round-trip test compares the two
// texts exactly. The sample count of 3 and the half second between the two times are relied on by
// tests below.
std::string signature_text(std::string behavior = behavior_text()) {
    return R"({"app_hash":"1f","app_name":"chrome.exe","app_version":"unknown","os":"windows","behavior":)" + behavior +
           R"(,"sample_count":3,"confidence":0.1,"risk_score":0.0,"classification":"Browser",)"
           R"("created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-01T08:00:00.500Z"})";
}

// Success gives a marker that is no error message, so a case table can compare strings for both
// outcomes.
std::string error_of(std::string_view text) {
    auto r = read_app_signature(text);
    return r ? std::string("<read>") : r.error().message();
}

TEST(NetworkBehaviorJson, ZeroRecordIsWrittenInFieldOrderAndReadsBack) {
    auto w = json::Writer::compact();
    // Only the pattern and the data type are set; the comparison with kZeroBehavior therefore also
    // pins the defaults of the other fields.
    NetworkBehavior b;
    b.burst_pattern = BurstPattern::Regular;
    b.dominant_data_type = "text/plain";
    write_value(w, b);
    EXPECT_EQ(w.text(), kZeroBehavior);
    auto back = json::from_json<NetworkBehavior>(w.text());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, b);
}

TEST(NetworkBehaviorJson, FieldReadsAndErrors) {
    struct Case {
        std::string text;
        std::string error_prefix;  // empty: reads
    };
    // Only beacon_interval_secs may be absent. Weights accept integers, and a port may appear
    // twice, but each pair needs exactly two elements. In the active_hours row the replace call
    // swaps the 44 filler commas for a literal list, one hour short of 24. Near the end, offset 2
    // with length 13 is the key typical_ports without its quotes, substr(1) drops the opening
    // brace that the note prefix already supplies, and the last row overwrites the final brace to
    // append a second burst_pattern.
    const Case cases[] = {
        {"{}", "missing field `typical_ports`"},
        {without_key(behavior_text(), "packet_size_std"), "missing field `packet_size_std`"},
        {without_key(behavior_text(), "beacon_interval_secs"), ""},
        {behavior_text("beacon_interval_secs", "30"), ""},
        {behavior_text("typical_ports", "[[443,1],[443,0.5]]"), ""},
        {behavior_text("typical_ports", "[[443]]"), "invalid length 1, expected a tuple of size 2"},
        {behavior_text("typical_ports", "[[443,1,2]]"), "trailing characters"},
        {behavior_text("typical_ports", "[[65536,1]]"), "invalid value: integer `65536`, expected u16"},
        {behavior_text("typical_ports", "[[-1,1]]"), "invalid value: integer `-1`, expected u16"},
        {behavior_text("typical_ports", "[[80.0,1]]"), "invalid type: floating point `80.0`, expected u16"},
        {behavior_text("typical_asns", R"([["64500",1]])"), ""},
        {behavior_text("typical_asns", "[[64500,1]]"), "invalid type: integer `64500`, expected a string"},
        {behavior_text(
             "active_hours",
             "[" + std::string(22 * 2, ',').replace(0, 44, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0") + "]"),
         "invalid length 23, expected an array of length 24"},
        {behavior_text("packet_size_histogram", "[0,0,0,0,0,0,0,0,0]"),
         "invalid length 9, expected an array of length 10"},
        {behavior_text("payload_entropy_std", "null"), "invalid type: null, expected f32"},
        {behavior_text("avg_bytes_per_session", "null"), "invalid type: null, expected f64"},
        {behavior_text("burst_pattern", R"({"Regular":null})"), ""},
        {behavior_text("burst_pattern", "1"), "expected value"},
        {behavior_text("dominant_data_type", R"("")"), ""},
        {behavior_text("dominant_data_type", "null"), "invalid type: null, expected a string"},
        {"null", "invalid type: null, expected struct NetworkBehavior"},
        {"[[],[],0,0,0,0,[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"Regular\",null,0,0,[0,0,0,0,0,0,0,0,0,0],\"x\"]",
         ""},
        {"[[],[],0,0,0,0,[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"Regular\",null,0,0,[0,0,0,0,0,0,0,0,0,0]]",
         "invalid length 12, expected struct NetworkBehavior with 13 elements"},
        // A key spelled with other letter case is another key.
        {std::string(kZeroBehavior).replace(2, 13, "Typical_Ports"), "missing field `typical_ports`"},
        {R"({"note":[1,[],{}],)" + std::string(kZeroBehavior).substr(1), ""},
        {std::string(kZeroBehavior).replace(kZeroBehavior.size() - 1, 1, R"(,"burst_pattern":"Regular"})"),
         "duplicate field `burst_pattern`"},
    };
    for (const Case& c : cases) {
        auto r = json::from_json<NetworkBehavior>(c.text);
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(r) << c.text << " -> " << (r ? "" : r.error().message());
        } else {
            ASSERT_FALSE(r) << c.text;
            // Compares just the start of the message; the position that follows is checked for
            // presence, not for its numbers.
            EXPECT_EQ(r.error().message().substr(0, c.error_prefix.size()), c.error_prefix) << c.text;
            EXPECT_NE(r.error().message().find(" at line "), std::string::npos);
        }
    }
}

TEST(NetworkBehaviorJson, PairsKeepOrderAndOverflowingFloatWritesNull) {
    auto r = json::from_json<NetworkBehavior>(behavior_text("typical_ports", "[[443,1],[443,0.5]]"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->typical_ports.size(), 2u);
    // 0.5 is exact in binary, so comparing the floats for equality is sound.
    EXPECT_EQ(r->typical_ports[1], (std::pair<std::uint16_t, float>{443, 0.5f}));
    // 1e39 is valid JSON but beyond the float maximum of about 3.4e38, so it reads as infinity.
    // JSON has no infinity, so the writer puts null.
    auto big = json::from_json<NetworkBehavior>(behavior_text("upload_download_ratio", "1e39"));
    ASSERT_TRUE(big);
    EXPECT_TRUE(std::isinf(big->upload_download_ratio));
    auto w = json::Writer::compact();
    write_value(w, *big);
    EXPECT_NE(w.text().find(R"("upload_download_ratio":null)"), std::string::npos);
}

TEST(AppSignatureJson, RoundTripsThroughStoredText) {
    auto r = read_app_signature(signature_text());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->app_name, "chrome.exe");
    EXPECT_EQ(r->classification, AppClassification::Browser);
    EXPECT_EQ(r->updated_at - r->created_at, 500ms);
    std::string text = serialize(*r);
    // Exact equality needs the float 0.1 written in its short form and a fraction written only for
    // the time that has one.
    EXPECT_EQ(text, signature_text());
    auto again = read_app_signature(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
}

TEST(AppSignatureJson, OffsetTimeIsHeldInUtcAndArrayFormReads) {
    std::string text = signature_text();
    // The first match is created_at; updated_at does not match because a fraction follows its
    // seconds. 10:00 at +02:00 is 08:00 UTC, and the written text shows that the offset itself is
    // not kept.
    text.replace(text.find("2024-05-01T08:00:00Z"), 20, "2024-05-01T10:00:00+02:00");
    auto r = read_app_signature(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(serialize(*r).find(R"("created_at":"2024-05-01T08:00:00Z")"), std::string::npos);

    // The outer record is in array form while the behaviour inside stays an object, so the two
    // forms may be mixed by level.
    std::string array = R"(["1f","chrome.exe","unknown","windows",)" + behavior_text() +
                        R"(,3,0.1,0.0,"Browser","2024-05-01T08:00:00Z","2024-05-01T08:00:00.500Z"])";
    auto a = read_app_signature(array);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(*a, *read_app_signature(signature_text()));
}

TEST(AppSignatureJson, ReadErrors) {
    std::string base = signature_text();
    // Changes the first match in a fresh copy of base, so cases do not affect each other. A search
    // text that is not found makes std::string::replace throw std::out_of_range.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string t = base;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Case {
        std::string text;
        std::string error_prefix;
    };
    // 3.0 is refused for sample_count though its value is whole, while confidence accepts the
    // integer 1. 4294967295 is the largest u32 and reads. A date without a time ends too early,
    // whereas a wrong separator counts as an invalid character. Unlike request bodies, stored text
    // may not be followed by anything further.
    const Case cases[] = {
        {"{}", "missing field `app_hash`"},
        {replaced(R"("app_name")", R"("App_name")"), "missing field `app_name`"},
        {replaced(R"("sample_count":3)", R"("sample_count":3,"sample_count":3)"), "duplicate field `sample_count`"},
        {"[]", "invalid length 0, expected struct AppSignature with 11 elements"},
        {replaced(R"("sample_count":3)", R"("sample_count":3.0)"), "invalid type: floating point `3.0`, expected u32"},
        {replaced(R"("sample_count":3)", R"("sample_count":-1)"), "invalid value: integer `-1`, expected u32"},
        {replaced(R"("sample_count":3)", R"("sample_count":4294967295)"), ""},
        {replaced(R"("confidence":0.1)", R"("confidence":null)"), "invalid type: null, expected f32"},
        {replaced(R"("confidence":0.1)", R"("confidence":1)"), ""},
        {replaced(R"("Browser")", R"("browser")"), "unknown variant `browser`, expected one of"},
        {replaced(R"("Browser")", "3"), "expected value"},
        {replaced(R"("2024-05-01T08:00:00Z")", "5"),
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {replaced(R"("2024-05-01T08:00:00Z")", R"("2024-05-01")"), "premature end of input"},
        {replaced(R"("2024-05-01T08:00:00Z")", R"("2024-05-01X08:00:00Z")"), "input contains invalid characters"},
        {base + " x", "trailing characters"},
        {"5", "invalid type: integer `5`, expected struct AppSignature"},
    };
    for (const Case& c : cases) {
        std::string got = error_of(c.text);
        if (c.error_prefix.empty()) {
            EXPECT_EQ(got, "<read>") << c.text;
        } else {
            EXPECT_EQ(got.substr(0, c.error_prefix.size()), c.error_prefix) << c.text << "\n" << got;
        }
    }
}

TEST(AppSignatureJson, ListRejectsWholeOnOneBadElement) {
    std::string bad = signature_text();
    // Erases to the end of the text, closing brace included, so the brace has to be put back.
    bad.erase(bad.find(R"(,"updated_at")"));
    bad += "}";
    // The bad element comes last, so two good ones have been passed before the failure.
    std::string list = "[" + signature_text() + "," + signature_text() + "," + bad + "]";
    json::Reader r(list);
    std::vector<AppSignature> out;
    auto st = read_app_signature_list(r, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().substr(0, 26), "missing field `updated_at`");
    // On failure no partial list is handed over: the two good signatures do not appear in out.
    EXPECT_TRUE(out.empty());

    json::Reader obj(R"({"a":1})");
    auto st2 = read_app_signature_list(obj, out);
    ASSERT_FALSE(st2);
    EXPECT_EQ(st2.error().message().substr(0, 40), "invalid type: map, expected a sequence a");
}

TEST(AppSignatureJson, ValueFormSortsKeysAndWidensFloats) {
    auto s = *read_app_signature(signature_text());
    // 0.85 has no exact float form. The value form widens it to double, which exposes the digits
    // 0.8500000238418579, unlike the short form that serialize() writes.
    s.confidence = 0.85f;
    // NaN has no JSON form either and comes out as null.
    s.risk_score = std::numeric_limits<float>::quiet_NaN();
    std::string text = json::to_text(to_json_value(s));
    EXPECT_EQ(text.substr(0, 12), R"({"app_hash":)");
    EXPECT_NE(text.find(R"("confidence":0.8500000238418579)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("risk_score":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("created_at":"2024-05-01T08:00:00Z")"), std::string::npos);
    // Behaviour keys sorted too, active_hours first.
    EXPECT_NE(text.find(R"("behavior":{"active_hours":)"), std::string::npos);
    auto classification = text.find(R"("classification")");
    auto behavior = text.find(R"("behavior")");
    EXPECT_LT(behavior, classification);
}

TEST(SyncProfiles, OnlySignaturesWithThreeSamplesAndPortsInOrder) {
    auto s = *read_app_signature(signature_text());
    s.behavior.typical_ports = {{443, 0.9f}, {80, 0.1f}};
    s.behavior.burst_pattern = BurstPattern::Beaconing;
    AppSignature two = s;
    // One below the limit, against exactly 3 in s, so the pair shows that three samples are
    // enough. Its own name makes a wrong pick visible.
    two.sample_count = 2;
    two.app_name = "two";
    // The rejected signature comes first, so the scan has to step over it to reach the accepted
    // one.
    std::vector<AppSignature> list{two, s};
    auto profiles = sync_profiles(list);
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].app_name, "chrome.exe");
    EXPECT_EQ(profiles[0].burst_pattern, "Beaconing");
    // The weights are dropped and the stored order is kept; the ports are not sorted by number.
    EXPECT_EQ(profiles[0].typical_ports, (std::vector<std::uint16_t>{443, 80}));
    // Calling next() again after the end must keep giving nothing.
    SyncProfileCursor empty(std::span<const AppSignature>{});
    EXPECT_FALSE(empty.next());
    EXPECT_FALSE(empty.next());
}

}  // namespace
}  // namespace corvantide::models
