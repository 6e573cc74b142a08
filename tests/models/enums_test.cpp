/*
 * Checks the enum name tables and the conversions built on them: stored text, request text and
 * JSON. Each conversion has its own rule for text that matches no name: stored values fall back to
 * a default, requests are refused, and JSON gives an error with a path and position. The first
 * tests pin names and positions, which the later ones rely on. The JSON tests use two small probe
 * records, so that errors carry the field's path as they would in a real record.
 */
#include "models/enums.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace corvantide::models {
namespace {

// Casts each table index to the enum, then goes to text and back. This holds only while the
// enumerators run from 0 without gaps, in the same order as the names.
template <NamedEnum E>
void expect_names_round_trip() {
    auto names = enum_names<E>();
    for (std::size_t i = 0; i < names.size(); ++i) {
        E value = static_cast<E>(i);
        EXPECT_EQ(to_text(value), names[i]);
        EXPECT_EQ(from_name<E>(names[i]), value);
    }
    // The first position past the end must be refused; for the three analysis levels that is 3.
    EXPECT_EQ(from_position<E>(static_cast<std::uint8_t>(names.size())), std::nullopt);
}

TEST(Enums, NamesRoundTripForEverySet) {
    // A set missing from this list gets no round-trip check, so a new enum needs its own line
    // here.
    expect_names_round_trip<Severity>();
    expect_names_round_trip<ThreatCategory>();
    expect_names_round_trip<ProfileKind>();
    expect_names_round_trip<AnalysisLevel>();
    expect_names_round_trip<AppClassification>();
    expect_names_round_trip<BurstPattern>();
    expect_names_round_trip<FirewallDecision>();
    expect_names_round_trip<FirewallAlertKind>();
    expect_names_round_trip<IntegrityStatus>();
    expect_names_round_trip<DecoyKind>();
}

TEST(Enums, SetSizesAndPositionsThatOtherRecordsStore) {
    // The round trip would still pass if enumerators and names were reordered together, so sizes
    // and positions are also pinned as numbers. With 26 categories counted from 0, Unknown sits
    // last at 25.
    EXPECT_EQ(enum_count<ThreatCategory>(), 26u);
    EXPECT_EQ(to_text(ThreatCategory::Honeytoken), "honeytoken");
    EXPECT_EQ(static_cast<int>(ThreatCategory::Unknown), 25);
    EXPECT_EQ(to_text(ThreatCategory::Unknown), "unknown");
    // debug_text gives the enumerator's own spelling, while to_text gives the snake case name for
    // this set.
    EXPECT_EQ(debug_text(ThreatCategory::Unknown), "Unknown");
    EXPECT_EQ(debug_text(ThreatCategory::NewlyRegisteredDomain), "NewlyRegisteredDomain");
    EXPECT_EQ(to_text(DecoyKind::Share), "share");
    EXPECT_EQ(static_cast<int>(DecoyKind::Account), 2);
    EXPECT_EQ(to_text(IntegrityStatus::NotApplicable), "not_applicable");
    // Not every set uses snake case names: this one keeps the enumerator's spelling in to_text
    // too.
    EXPECT_EQ(to_text(FirewallAlertKind::BlockedCountry), "BlockedCountry");
}

TEST(Enums, SeverityOrdersCriticalHighest) {
    // Comparison follows the enumerator order, so reordering Severity would change the result of
    // these operators.
    EXPECT_GT(Severity::Critical, Severity::High);
    EXPECT_GT(Severity::High, Severity::Medium);
    EXPECT_GT(Severity::Medium, Severity::Low);
}

TEST(Enums, StoredSeverityFallsBackToMedium) {
    struct Case {
        std::optional<std::string_view> text;
        Severity expected;
    };
    // Matching is exact, with no trimming or case folding, and a miss is not an error. "CRITICAL"
    // therefore reads as Medium, not Critical.
    const Case cases[] = {
        {"low", Severity::Low},           {"medium", Severity::Medium},   {"high", Severity::High},
        {"critical", Severity::Critical}, {"CRITICAL", Severity::Medium}, {"Medium", Severity::Medium},
        {"", Severity::Medium},           {" low", Severity::Medium},     {std::nullopt, Severity::Medium},
    };
    for (const auto& c : cases) {
        // The conditional keeps the failure message from dereferencing an empty optional.
        EXPECT_EQ(severity_from_stored(c.text), c.expected) << (c.text ? *c.text : "<null>");
    }
}

TEST(Enums, StoredCategoryFallsBackToUnknown) {
    struct Case {
        std::optional<std::string_view> text;
        ThreatCategory expected;
    };
    // The "unknown" row gives the same result whether the name matches or the fallback applies, so
    // it cannot tell the two apart.
    const Case cases[] = {
        {"malware_c2", ThreatCategory::MalwareC2},
        {"port_scan", ThreatCategory::PortScan},
        {"honeytoken", ThreatCategory::Honeytoken},
        {"Port_scan", ThreatCategory::Unknown},
        {"", ThreatCategory::Unknown},
        {"unknown", ThreatCategory::Unknown},
        {std::nullopt, ThreatCategory::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(threat_category_from_stored(c.text), c.expected) << (c.text ? *c.text : "<null>");
    }
}

TEST(Enums, AnalysisLevelRequestIgnoresCaseOnly) {
    EXPECT_EQ(analysis_level_from_request("HIGH").value(), AnalysisLevel::High);
    EXPECT_EQ(analysis_level_from_request("High").value(), AnalysisLevel::High);
    EXPECT_EQ(analysis_level_from_request("low").value(), AnalysisLevel::Low);
    // White space is not trimmed. The message repeats the refused text as given, so it holds two
    // spaces after the colon: its own and the one from the input.
    auto refused = analysis_level_from_request(" high");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "niveau invalide:  high (attendu: low/medium/high)");
    EXPECT_EQ(lower_text(AnalysisLevel::Medium), "medium");
    EXPECT_EQ(to_text(AnalysisLevel::Medium), "Medium");
}

TEST(Enums, RequestTextsAreExact) {
    // Setup and request texts are separate spellings from the table names: "server" is taken here,
    // while the JSON reader wants "Server". Unlike the analysis level, case is not ignored.
    EXPECT_EQ(profile_kind_from_setup("server"), ProfileKind::Server);
    EXPECT_EQ(profile_kind_from_setup("Server"), std::nullopt);
    EXPECT_EQ(profile_kind_from_setup("Domestic"), std::nullopt);
    EXPECT_EQ(firewall_decision_from_request("always_block"), FirewallDecision::AlwaysBlock);
    EXPECT_EQ(firewall_decision_from_request("AlwaysBlock"), std::nullopt);
    EXPECT_EQ(firewall_decision_from_request("Allow"), std::nullopt);
    EXPECT_EQ(setup_text(ProfileKind::Research), "research");
    EXPECT_EQ(request_text(FirewallDecision::AlwaysAllow), "always_allow");
}

TEST(Enums, ExpectedPartListsNamesInOrder) {
    // Names come in table order, each in backquotes. The same wording ends the unknown variant
    // errors in the JSON tests below, so a new enumerator changes those texts too.
    EXPECT_EQ(expected_one_of(enum_names<DecoyKind>()), "one of `port`, `host`, `account`, `file`, `share`");
    EXPECT_EQ(expected_one_of(enum_names<AnalysisLevel>()), "one of `Low`, `Medium`, `High`");
}

}  // namespace
}  // namespace corvantide::models

namespace corvantide::models {
namespace {

// The default differs from the High that the test reads, so a reader that left the field alone
// would be noticed.
struct ProfileProbe {
    AnalysisLevel analysis_level = AnalysisLevel::Medium;
};
core::Status read_value(json::Reader& r, ProfileProbe& v) {
    return json::read_record(r, "ProfileConfig", v, json::required("analysis_level", &ProfileProbe::analysis_level));
}

struct DecoyProbe {
    DecoyKind kind = DecoyKind::Port;
};
core::Status read_value(json::Reader& r, DecoyProbe& v) {
    return json::read_record(r, "AddDecoyBody", v, json::required("kind", &DecoyProbe::kind));
}

// Folds success and failure into one text, so a single table can cover both.
template <class T>
std::string detail(std::string_view text) {
    auto result = json::from_body<T>(text);
    return result ? "ok" : result.error().detail();
}

TEST(EnumsJson, ReadByNameOrOneMemberObject) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    const Case cases[] = {
        {R"({"analysis_level":"High"})", "ok"},
        {R"({"analysis_level":{"High":null}})", "ok"},
        {R"({"analysis_level":{ "High" : null }})", "ok"},
        {R"({"analysis_level":"medium"})",
         "analysis_level: unknown variant `medium`, expected one of `Low`, `Medium`, `High` at line 1 column 26"},
        {R"({"analysis_level":"Hi\u0067h"})", "ok"},
        {R"({"analysis_level":{"High":1}})",
         "analysis_level.High: invalid type: integer `1`, expected unit at line 1 column 27"},
        {R"({"analysis_level":{"High":null,"Low":null}})", "analysis_level: expected value at line 1 column 30"},
        {R"({"analysis_level":{"High" null}})", "analysis_level: expected `:` at line 1 column 27"},
        {R"({"analysis_level":{"Top":null}})",
         "analysis_level: unknown variant `Top`, expected one of `Low`, `Medium`, `High` at line 1 column 24"},
        {R"({"analysis_level":{1:null}})",
         "analysis_level: invalid type: integer `1`, expected variant identifier at line 1 column 20"},
        {R"({"analysis_level":2})", "analysis_level: expected value at line 1 column 19"},
        {R"({"analysis_level":null})", "analysis_level: expected value at line 1 column 19"},
        {R"({"analysis_level":["High"]})", "analysis_level: expected value at line 1 column 19"},
        {R"({"analysis_level":)", "analysis_level: EOF while parsing a value at line 1 column 18"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail<ProfileProbe>(c.input), c.expected) << c.input;

    // The table only shows that the object form reads; this checks which value it gives.
    auto level = json::from_json<ProfileProbe>(R"({"analysis_level":{"High":null}})");
    ASSERT_TRUE(level);
    EXPECT_EQ(level->analysis_level, AnalysisLevel::High);

    EXPECT_EQ(
        detail<DecoyProbe>(R"({"kind":"Port"})"),
        "kind: unknown variant `Port`, expected one of `port`, `host`, `account`, `file`, `share` at line 1 column 14");
    auto share = json::from_json<DecoyProbe>(R"({"kind":{"share":null}})");
    ASSERT_TRUE(share);
    EXPECT_EQ(share->kind, DecoyKind::Share);
}

TEST(EnumsJson, EnumObjectFormCountsAsANestingLevel) {
    // Lists around the one-member object: 126 of them reach 127 levels, 127 reach 128.
    auto read_at = [](std::size_t lists) -> std::string {
        std::string text = std::string(lists, '[') + R"({"Low":null})" + std::string(lists, ']');
        json::Reader r(text);
        // The lists are opened by hand, and next_element must step to each inner value before the
        // next begin_array. The closing brackets are never read, as only the depth on the way in
        // matters.
        for (std::size_t i = 0; i < lists; ++i) {
            if (auto s = r.begin_array(json::expect::sequence); !s) return s.error().message();
            if (auto more = r.next_element(); !more) return more.error().message();
        }
        // Starting from High means that "Low" can only come from the text.
        AnalysisLevel level = AnalysisLevel::High;
        if (auto s = read_value(r, level); !s) return s.error().message();
        return std::string(to_text(level));
    };
    EXPECT_EQ(read_at(126), "Low");
    // The 127 brackets fill columns 1 to 127, so the refused object opens at column 128.
    EXPECT_EQ(read_at(127), "recursion limit exceeded at line 1 column 128");
}

TEST(EnumsJson, WrittenByName) {
    auto w = json::Writer::compact();
    json::ObjectWriter o(w);
    write_value(o.key("analysis_level"), AnalysisLevel::Medium);
    // An empty optional keeps its key and is written as null.
    write_value(o.key("decision"), std::optional<FirewallDecision>());
    write_value(o.key("classification"), AppClassification::EmailClient);
    // The object must be ended before the text is taken, or the closing brace would be missing.
    o.end();
    EXPECT_EQ(w.text(), R"({"analysis_level":"Medium","decision":null,"classification":"EmailClient"})");
}

}  // namespace
}  // namespace corvantide::models
