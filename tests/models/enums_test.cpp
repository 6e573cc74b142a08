#include "models/enums.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvantide::models {
namespace {

template <NamedEnum E>
void expect_names_round_trip() {
    auto names = enum_names<E>();
    for (std::size_t i = 0; i < names.size(); ++i) {
        E value = static_cast<E>(i);
        EXPECT_EQ(to_text(value), names[i]);
        EXPECT_EQ(from_name<E>(names[i]), value);
    }
    EXPECT_EQ(from_position<E>(static_cast<std::uint8_t>(names.size())), std::nullopt);
}

TEST(Enums, NamesRoundTripForEverySet) {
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
    EXPECT_EQ(enum_count<ThreatCategory>(), 26u);
    EXPECT_EQ(to_text(ThreatCategory::Honeytoken), "honeytoken");
    EXPECT_EQ(static_cast<int>(ThreatCategory::Unknown), 25);
    EXPECT_EQ(to_text(ThreatCategory::Unknown), "unknown");
    EXPECT_EQ(debug_text(ThreatCategory::Unknown), "Unknown");
    EXPECT_EQ(debug_text(ThreatCategory::NewlyRegisteredDomain), "NewlyRegisteredDomain");
    EXPECT_EQ(to_text(DecoyKind::Share), "share");
    EXPECT_EQ(static_cast<int>(DecoyKind::Account), 2);
    EXPECT_EQ(to_text(IntegrityStatus::NotApplicable), "not_applicable");
    EXPECT_EQ(to_text(FirewallAlertKind::BlockedCountry), "BlockedCountry");
}

TEST(Enums, SeverityOrdersCriticalHighest) {
    EXPECT_GT(Severity::Critical, Severity::High);
    EXPECT_GT(Severity::High, Severity::Medium);
    EXPECT_GT(Severity::Medium, Severity::Low);
}

TEST(Enums, StoredSeverityFallsBackToMedium) {
    struct Case {
        std::optional<std::string_view> text;
        Severity expected;
    };
    const Case cases[] = {
        {"low", Severity::Low},          {"medium", Severity::Medium},   {"high", Severity::High},
        {"critical", Severity::Critical}, {"CRITICAL", Severity::Medium}, {"Medium", Severity::Medium},
        {"", Severity::Medium},          {" low", Severity::Medium},     {std::nullopt, Severity::Medium},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(severity_from_stored(c.text), c.expected) << (c.text ? *c.text : "<null>");
    }
}

TEST(Enums, StoredCategoryFallsBackToUnknown) {
    struct Case {
        std::optional<std::string_view> text;
        ThreatCategory expected;
    };
    const Case cases[] = {
        {"malware_c2", ThreatCategory::MalwareC2}, {"port_scan", ThreatCategory::PortScan},
        {"honeytoken", ThreatCategory::Honeytoken}, {"Port_scan", ThreatCategory::Unknown},
        {"", ThreatCategory::Unknown},             {"unknown", ThreatCategory::Unknown},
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
    auto refused = analysis_level_from_request(" high");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "niveau invalide:  high (attendu: low/medium/high)");
    EXPECT_EQ(lower_text(AnalysisLevel::Medium), "medium");
    EXPECT_EQ(to_text(AnalysisLevel::Medium), "Medium");
}

TEST(Enums, RequestTextsAreExact) {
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
    EXPECT_EQ(expected_one_of(enum_names<DecoyKind>()), "one of `port`, `host`, `account`, `file`, `share`");
    EXPECT_EQ(expected_one_of(enum_names<AnalysisLevel>()), "one of `Low`, `Medium`, `High`");
}

}  // namespace
}  // namespace corvantide::models
