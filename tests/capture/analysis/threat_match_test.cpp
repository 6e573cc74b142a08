/*
 * Runs remote addresses through the threat intelligence check and compares what comes out: the
 * returned flags, live events, PCAP dumps and notifications. The fixture loads four indicators and
 * one buffered packet, and `check` turns an address, port and process into a connection for
 * `check_threat_intel`. Reading events drains them, so a second read shows only what was published
 * since. Deduplication depends on a clock that stands still until a test advances it.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "capture/analysis/alerting.hpp"
#include "capture/analysis/threat_match.hpp"
#include "capture/analysis_fixture.hpp"
#include "core/blocking_pool.hpp"
#include "platform/ip_address.hpp"
#include "threat_intel/store.hpp"
#include "threat_intel/vpn_intel.hpp"

namespace corvantide::capture::analysis {
namespace {

using models::DecoyKind;
using models::Severity;
using models::ThreatCategory;
using namespace std::chrono_literals;

// Source, threat name and confidence are fixed because later tests search the event JSON for these
// values; a missing actor must come out there as `null`.
models::IocEntry indicator(std::string ip, ThreatCategory category, Severity severity,
                           std::optional<std::string> actor = std::nullopt) {
    models::IocEntry e;
    e.ip_or_cidr = std::move(ip);
    e.category = category;
    e.severity = severity;
    e.source = "feodo";
    e.threat_name = "Emotet C2";
    e.confidence = 95;
    e.actor = std::move(actor);
    return e;
}

models::Decoy decoy(std::string id, DecoyKind kind, std::string value, std::string label) {
    models::Decoy d;
    d.id = std::move(id);
    d.kind = kind;
    d.value = std::move(value);
    d.label = std::move(label);
    return d;
}

struct ThreatMatchTest : ::testing::Test {
    ThreatMatchTest() {
        f.ctx->intel.iocs = std::make_shared<threat_intel::IocStore>();
        f.ctx->intel.iocs->replace_all(
            {indicator("185.220.101.4", ThreatCategory::MalwareC2, Severity::Critical, "TA542"),
             indicator("20.50.1.1", ThreatCategory::Botnet, Severity::High),
             indicator("192.168.1.50", ThreatCategory::Botnet, Severity::High),
             indicator("45.9.148.0/24", ThreatCategory::Scanner, Severity::Medium)});
        // Gives the ring one 60-byte packet, stamped a second before the fixture's wall clock of
        // 1741944601, so an alert that dumps has something to write.
        f.ctx->outlets.pcap->insert(std::vector<std::uint8_t>(60, 1), 1741944600, 0);
    }

    // Tests rely on the defaults: port 443 triggers the decoy in the two-alert test, and repeating
    // a call with the same process makes it a duplicate.
    ThreatIntelOutcome check(const std::string& remote, std::uint16_t port = 443,
                             const std::string& process = "chrome.exe") {
        return check_threat_intel(f.raising(), f.ctx->intel,
                                  {.src_ip = "192.168.1.20",
                                   .dst_ip = remote,
                                   .dst_port = port,
                                   .protocol = "TCP",
                                   .process_name = process,
                                   .pid = 7,
                                   .bytes = 1500});
    }

    test::AnalysisFixture f;
};

TEST_F(ThreatMatchTest, DecoysMatchByExactPortTextOrHostText) {
    // Comparing ports as numbers would let d1 ("022") answer for port 22, and ignoring the kind
    // would let d2, an account whose value is "22", do so.
    f.decoys->replace({decoy("d1", DecoyKind::Port, "022", "zero"), decoy("d2", DecoyKind::Account, "22", "acct"),
                       decoy("d3", DecoyKind::Port, "22", "ssh bait"),
                       decoy("d4", DecoyKind::Host, "192.168.1.99", "nas")});
    struct Case {
        const char* remote;
        std::uint16_t port;
        std::optional<std::string> id;
    };
    const Case cases[] = {{"10.0.0.5", 22, "d3"},
                          {"10.0.0.5", 2222, std::nullopt},
                          {"192.168.1.99", 80, "d4"},
                          {"192.168.1.9", 80, std::nullopt}};
    for (const auto& c : cases) {
        auto found = find_decoy_hit(*f.decoys, c.remote, c.port);
        EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.id) << c.remote << ":" << c.port;
    }
}

TEST_F(ThreatMatchTest, HostDecoyOnPrivateAddressRaisesCriticalHoneytoken) {
    f.decoys->replace({decoy("d9", DecoyKind::Host, "192.168.1.50", "fake NAS")});
    const auto out = check("192.168.1.50", 445);
    EXPECT_TRUE(out.decoy_hit);
    // Private addresses are not matched against indicators, even when listed.
    EXPECT_FALSE(out.indicator_match);
    const auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    // The search text spans neighbouring fields, so their order counts as well as their values;
    // the threat name is a fixed French prefix followed by the decoy's label.
    EXPECT_NE(events[0].data_json.find(
                  R"("category":"honeytoken","severity":"critical","threat_name":"Leurre déclenché : fake NAS")"),
              std::string::npos)
        << events[0].data_json;
    EXPECT_NE(events[0].data_json.find(R"("matched_cidr":"192.168.1.50")"), std::string::npos);
    EXPECT_EQ(f.pcap_files().size(), 1u);
    EXPECT_EQ(f.notifier->sent.size(), 1u);
    // The decoy's own key: again at once is deduplicated.
    check("192.168.1.50", 445);
    // The clock has not moved and the first event was already drained, so an empty list means the
    // second call published nothing.
    EXPECT_TRUE(f.events().empty());
}

TEST_F(ThreatMatchTest, DecoyThatIsAlsoAnIndicatorGivesTwoAlerts) {
    f.decoys->replace({decoy("d1", DecoyKind::Port, "443", "web bait")});
    const auto out = check("185.220.101.4");
    EXPECT_TRUE(out.decoy_hit);
    EXPECT_TRUE(out.indicator_match);
    // The decoy alert neither ends the check nor uses up the indicator's deduplication: one
    // connection publishes both.
    EXPECT_EQ(f.events().size(), 2u);
}

TEST_F(ThreatMatchTest, IndicatorMatchGetsNoSuppressionDumpOrNotification) {
    // 20.50.1.1 is in a known-safe range that would silence a behavioural scan alert.
    const auto out = check("20.50.1.1");
    EXPECT_TRUE(out.indicator_match);
    const auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "ThreatDetected");
    EXPECT_NE(
        events[0].data_json.find(
            R"("category":"botnet","severity":"high","threat_name":"Emotet C2","source":"feodo","confidence":95,"actor":null,"matched_cidr":"20.50.1.1")"),
        std::string::npos)
        << events[0].data_json;
    // The ring holds the fixture's packet here as well, so the missing dump is not due to an empty
    // buffer. Unlike a decoy hit, this match leaves only its live event.
    EXPECT_TRUE(f.pcap_files().empty());
    EXPECT_TRUE(f.notifier->sent.empty());
}

TEST_F(ThreatMatchTest, NetworkIndicatorAndScore) {
    ASSERT_TRUE(check("45.9.148.77", 443, "cmd.exe").indicator_match);
    const auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].data_json.find(R"("matched_cidr":"45.9.148.0/24")"), std::string::npos) << events[0].data_json;
    // unknown endpoint 30, no owner 10, match 40, shell 20
    EXPECT_NE(events[0].data_json.find(R"("anomaly_score":100,"abuseipdb_score":null)"), std::string::npos);
}

TEST_F(ThreatMatchTest, DeduplicatedFor60SecondsPerAddressProcessAndCategory) {
    EXPECT_TRUE(check("185.220.101.4").indicator_match);
    EXPECT_FALSE(check("185.220.101.4").indicator_match);
    EXPECT_TRUE(check("185.220.101.4", 443, "curl.exe").indicator_match);
    // At 59.9 s the first alert still suppresses; at exactly 60.0 s it no longer does. Suppressed
    // repeats do not restart the window, or the last call would come only 0.1 s into a new one.
    f.advance(59900ms);
    EXPECT_FALSE(check("185.220.101.4").indicator_match);
    f.advance(100ms);
    EXPECT_TRUE(check("185.220.101.4").indicator_match);
}

TEST_F(ThreatMatchTest, NonPublicAndUnparsableAddressesStopEarly) {
    for (const char* remote : {"127.0.0.1", "10.1.2.3", "224.0.0.251", "255.255.255.255", "0.0.0.0", "::1", "ff02::1",
                               "185.220.101.04", "bogus"}) {
        EXPECT_FALSE(check(remote).indicator_match) << remote;
    }
    EXPECT_TRUE(f.events().empty());
}

// The per-packet form takes the address as a value: it must answer as the text form on public,
// private, IPv6 and IPv4-mapped IPv6 addresses (the mapped form of an indicator is IPv6 and never
// matches), and carry the VPN answer into the event.
TEST_F(ThreatMatchTest, AddressValueFormAnswersAsTheTextForm) {
    core::BlockingPool pool(1);
    f.ctx->enrichment.vpn = std::make_shared<threat_intel::VpnIntel>(pool);
    f.ctx->enrichment.vpn->install({},
                                   {{*threat_intel::parse_ipv4("45.9.148.9"),
                                     threat_intel::VpnMatch{"Commercial VPN", "tolvar/vpn_ip", "45.9.148.9", 80}}},
                                   f.now);
    struct Case {
        const char* remote;
        bool match;
    };
    const Case cases[] = {{"185.220.101.4", true},         {"45.9.148.9", true},        {"45.9.149.1", false},
                          {"::ffff:185.220.101.4", false}, {"192.168.1.50", false},     {"127.0.0.1", false},
                          {"2001:db8::1", false},          {"::ffff:45.9.148.9", false}};
    for (const auto& c : cases) {
        const auto address = platform::IpAddress::parse(c.remote);
        ASSERT_TRUE(address) << c.remote;
        // The two forms run under different process names because the process is part of the
        // deduplication key; with one name the second call would be suppressed and answer false.
        EXPECT_EQ(check(c.remote, 443, "text.exe").indicator_match, c.match) << c.remote;
        const auto text_events = f.events();
        EXPECT_EQ(check_threat_intel(f.raising(), f.ctx->intel,
                                     {.src_ip = "192.168.1.20",
                                      .dst_ip = c.remote,
                                      .dst_port = 443,
                                      .protocol = "TCP",
                                      .process_name = "value.exe",
                                      .pid = 7,
                                      .bytes = 1500},
                                     *address)
                      .indicator_match,
                  c.match)
            << c.remote;
        const auto value_events = f.events();
        ASSERT_EQ(text_events.size(), value_events.size()) << c.remote;
        if (value_events.empty()) continue;
        EXPECT_NE(value_events[0].data_json.find(R"("process":"value.exe")"), std::string::npos);
        const bool vpn = std::string_view(c.remote) == "45.9.148.9";
        const auto vpn_fields = R"("is_vpn":true,"vpn_provider":"Commercial VPN","vpn_source":"tolvar/vpn_ip")";
        EXPECT_EQ(value_events[0].data_json.find(vpn_fields) != std::string::npos, vpn) << value_events[0].data_json;
    }
}

TEST(ThreatMatchText, LogLineShowsActorAndVpnInDebugForm) {
    threat_intel::ThreatMatch m;
    m.category = ThreatCategory::MalwareC2;
    m.severity = Severity::Critical;
    EXPECT_EQ(threat_detected_log_text("10.0.0.2", "185.220.101.4", m, "chrome.exe", std::nullopt),
              "🚨 Threat detected: 10.0.0.2 -> 185.220.101.4 [malware_c2/critical] proc=chrome.exe actor=None "
              "vpn=\"none\"");
    // A quote inside the actor must come out escaped within `Some(...)`, whereas an absent actor
    // prints as a bare `None` and an absent VPN as a quoted "none".
    m.actor = "TA\"542";
    m.category = ThreatCategory::Unknown;
    EXPECT_EQ(threat_detected_log_text("a", "b", m, "p", std::string("Commercial VPN")),
              "🚨 Threat detected: a -> b [unknown/critical] proc=p actor=Some(\"TA\\\"542\") vpn=\"Commercial VPN\"");
    // The key is address, process and category only: the actor and the critical severity set above
    // leave no trace in it.
    EXPECT_EQ(threat_intel_dedupe_key("185.220.101.4", "chrome.exe", m), "185.220.101.4|chrome.exe|unknown");
}

}  // namespace
}  // namespace corvantide::capture::analysis
