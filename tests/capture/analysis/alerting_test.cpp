/*
 * Feeds detector hits to the raising of behavioral alerts and checks what comes out: the fate, the
 * live event, the packet dump and the notification. A hit's key is first held against the recent
 * ones, then its category and destination may suppress it; what remains is enriched, scored and
 * published, and from High severity on also dumped and notified. Each fixture starts with no
 * remembered keys and has a clock that moves only by hand, so cases that must not influence each
 * other get a fixture of their own. The score functions are also checked directly against a table.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "capture/analysis/alert_enrichment.hpp"
#include "capture/analysis/alerting.hpp"
#include "capture/analysis/live_events.hpp"
#include "capture/analysis/threat_match.hpp"
#include "capture/analysis_fixture.hpp"
#include "threat_intel/geoip.hpp"
#include "threat_intel/store.hpp"
#include "threat_intel/vpn_intel.hpp"
#include "core/blocking_pool.hpp"

namespace corvantide::capture::analysis {
namespace {

using models::Severity;
using models::ThreatCategory;
using namespace std::chrono_literals;

// The fixed values reappear in the expected log text, payload and file name, so a change here has
// to be carried over there. The remote scanner is the source and also the indicator; the
// destination is what suppression, location and baseline are looked up by.
detectors::DetectorHit hit(std::string key, ThreatCategory category, Severity severity, std::string dst_ip,
                           std::uint16_t port = 22) {
    detectors::DetectorHit h;
    h.dedupe_key = std::move(key);
    h.category = category;
    h.severity = severity;
    h.message = "Scan de ports";
    h.indicator = "198.51.100.7";
    h.src_ip = "198.51.100.7";
    h.dst_ip = std::move(dst_ip);
    h.dst_port = port;
    h.protocol = "TCP";
    h.process_name = "sshd";
    h.pid = 42;
    h.bytes = 40;
    return h;
}

std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

TEST(BehavioralAlert, DeduplicationWindowIs120WholeSeconds) {
    struct Case {
        std::chrono::steady_clock::duration gap;
        AlertFate second;
    };
    // 119.9 s counts as 119 whole seconds and must not round up to 120, while exactly 120 s is
    // already outside the window.
    const Case cases[] = {
        {0s, AlertFate::Deduplicated},
        {119900ms, AlertFate::Deduplicated},
        {120s, AlertFate::Raised},
        {600s, AlertFate::Raised},
    };
    for (const auto& c : cases) {
        test::AnalysisFixture f;
        auto a = hit("port_scan|198.51.100.7|inbound", ThreatCategory::PortScan, Severity::Medium, "203.0.113.5");
        EXPECT_EQ(raise_behavioral_alert(f.raising(), a).fate, AlertFate::Raised);
        f.advance(c.gap);
        EXPECT_EQ(raise_behavioral_alert(f.raising(), a).fate, c.second) << c.gap.count();
    }
}

TEST(BehavioralAlert, AStoredTimeLaterThanNowCountsAsRecent) {
    test::AnalysisFixture f;
    auto a = hit("k", ThreatCategory::PortScan, Severity::Medium, "203.0.113.5");
    raise_behavioral_alert(f.raising(), a);
    // Puts the stored time 10 s into the future. An age of -10 s taken as unsigned would wrap to a
    // huge value, look older than 120 s and raise the alert again.
    f.advance(-10s);
    EXPECT_EQ(raise_behavioral_alert(f.raising(), a).fate, AlertFate::Deduplicated);
}

TEST(BehavioralAlert, SuppressedAlertStillRenewsItsKey) {
    test::AnalysisFixture f;
    // 20.50.1.1 lies in a known-safe cloud range: a port scan towards it is suppressed.
    auto safe = hit("k", ThreatCategory::PortScan, Severity::High, "20.50.1.1");
    // High severity would otherwise notify, so the empty lists below come from the suppression.
    EXPECT_EQ(raise_behavioral_alert(f.raising(), safe).fate, AlertFate::Suppressed);
    EXPECT_TRUE(f.events().empty());
    EXPECT_TRUE(f.pcap_files().empty());
    EXPECT_TRUE(f.notifier->sent.empty());
    f.advance(60s);
    // This destination is not suppressed, and 60 s is within the 120 s window. The refusal can
    // therefore only come from the key that the suppressed alert left behind.
    auto elsewhere = hit("k", ThreatCategory::PortScan, Severity::High, "203.0.113.5");
    EXPECT_EQ(raise_behavioral_alert(f.raising(), elsewhere).fate, AlertFate::Deduplicated);
}

TEST(BehavioralAlert, SuppressionByCategoryAndDestination) {
    struct Case {
        ThreatCategory category;
        const char* dst;
        std::uint16_t port;
        AlertFate fate;
    };
    const Case cases[] = {
        {ThreatCategory::BeaconC2, "104.16.1.1", 443, AlertFate::Suppressed},  // cdn
        {ThreatCategory::BeaconC2, "3.3.3.3", 443, AlertFate::Raised},         // cloud
        {ThreatCategory::DnsTunneling, "9.9.9.9", 53, AlertFate::Suppressed},  // public resolver
        {ThreatCategory::DnsTunneling, "192.168.1.1", 53, AlertFate::Suppressed},
        {ThreatCategory::DnsTunneling, "192.168.1.1", 5353, AlertFate::Raised},
        {ThreatCategory::Honeytoken, "20.50.1.1", 22, AlertFate::Raised},
        {ThreatCategory::AnomalousBehavior, "104.16.1.1", 443, AlertFate::Raised},
    };
    for (const auto& c : cases) {
        test::AnalysisFixture f;
        auto a = hit("k", c.category, Severity::Medium, c.dst, c.port);
        EXPECT_EQ(raise_behavioral_alert(f.raising(), a).fate, c.fate) << models::to_text(c.category) << " " << c.dst;
    }
}

TEST(BehavioralAlert, OnlyHighAndCriticalDumpAndNotify) {
    struct Case {
        Severity severity;
        bool dumped;
    };
    for (const auto& c : {Case{Severity::Medium, false}, Case{Severity::High, true}, Case{Severity::Critical, true}}) {
        test::AnalysisFixture f;
        // Gives the ring a packet from one second before the fixture's clock. With an empty ring
        // there would be no file and no pcap_path, even for High.
        f.ctx->outlets.pcap->insert(std::vector<std::uint8_t>(60, 0xAB), 1741944600, 0);
        auto a = hit("k", ThreatCategory::PortScan, c.severity, "203.0.113.5", 22);
        const RaisedAlert r = raise_behavioral_alert(f.raising(), a);
        EXPECT_EQ(r.fate, AlertFate::Raised);
        EXPECT_EQ(f.events().size(), 1u);
        const auto files = f.pcap_files();
        if (!c.dumped) {
            EXPECT_TRUE(files.empty());
            EXPECT_FALSE(r.pcap_path);
            EXPECT_TRUE(f.notifier->sent.empty());
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        // Built from the UTC time of the alert, the category, the destination and its port. The
        // clock stands at 1741944601, which is 09:30:01 on 14 March 2025.
        EXPECT_EQ(files[0].filename().string(), "corvantide_20250314_093001_port_scan_203.0.113.5_22.pcap");
        EXPECT_EQ(r.pcap_path, files[0].string());
        ASSERT_EQ(f.notifier->sent.size(), 1u);
        const auto& n = f.notifier->sent[0];
        EXPECT_EQ(n.alert_id, "203.0.113.5-22-1741944601");
        // The notification writes the UTC offset as +00:00, while the event payload writes the
        // same instant with a Z.
        EXPECT_EQ(n.timestamp, "2025-03-14T09:30:01+00:00");
        EXPECT_EQ(n.severity, c.severity == Severity::Critical ? "critical" : "high");
        EXPECT_EQ(n.category, "port_scan");
        EXPECT_EQ(n.threat_name, "Scan de ports");
        EXPECT_EQ(n.process, "sshd");
        // 30 for an endpoint missing from the baseline and 10 for a destination without a known
        // owner.
        EXPECT_EQ(n.anomaly_score, 40);
    }
}

// Having nothing to dump must not hold back the notification: the path stays empty and the message
// still goes out.
TEST(BehavioralAlert, HighAlertWithEmptyRingStillNotifies) {
    test::AnalysisFixture f;
    const RaisedAlert r = raise_behavioral_alert(f.raising(),
                                                 hit("k", ThreatCategory::Flood, Severity::High, "203.0.113.5"));
    EXPECT_FALSE(r.pcap_path);
    EXPECT_EQ(f.notifier->sent.size(), 1u);
}

TEST(AnomalyScores, BehavioralAndIntelExamples) {
    const BaselineAnswer unknown{};
    // Fields are known, age in days and freshness. Age and freshness are separate inputs: an
    // endpoint may be long known and yet not seen lately.
    const BaselineAnswer old_known{true, 40, 0.5F};
    const BaselineAnswer stale{true, 3, 0.0F};
    const BaselineAnswer fresh{true, 0, 1.0F};
    const auto trusted = threat_intel::OrgClass::TrustedCorp;
    const auto cloud = threat_intel::OrgClass::CloudHyperscaler;
    struct Case {
        BaselineAnswer baseline;
        std::optional<threat_intel::OrgClass> owner;
        const char* process;
        ThreatCategory category;
        int behavioral;
        int intel;
    };
    // An unknown endpoint without owner scores 40; cmd.exe and bash add 20, curl adds 15, and a
    // newly registered domain 20. The intel score starts 40 higher and takes no category, so
    // powershell.exe gets 60 + 40 = 100 there against 60 + 20 = 80. Names match as a whole, so
    // python3.11 gains nothing. With a cloud owner, a known endpoint falls from 20 at age 0 to 10
    // at six days and 0 at seven. The trusted row shows that a sum below zero is reported as 0.
    const Case cases[] = {
        {unknown, std::nullopt, "chrome.exe", ThreatCategory::PortScan, 40, 80},
        {unknown, std::nullopt, "cmd.exe", ThreatCategory::PortScan, 60, 100},
        {old_known, trusted, "chrome.exe", ThreatCategory::BeaconC2, 0, 15},
        {unknown, std::nullopt, "powershell.exe", ThreatCategory::NewlyRegisteredDomain, 80, 100},
        {stale, cloud, "certutil.exe", ThreatCategory::PortScan, 45, 85},
        // The lists' names as programs here carry them, without ".exe".
        {unknown, std::nullopt, "bash", ThreatCategory::PortScan, 60, 100},
        {unknown, std::nullopt, "curl", ThreatCategory::PortScan, 55, 95},
        {unknown, std::nullopt, "python3", ThreatCategory::NewlyRegisteredDomain, 80, 100},
        {unknown, std::nullopt, "python3.11", ThreatCategory::PortScan, 40, 80},
        {fresh, cloud, "app", ThreatCategory::PortScan, 20, 60},
        {BaselineAnswer{true, 6, 0.9F}, cloud, "app", ThreatCategory::PortScan, 10, 50},
        {BaselineAnswer{true, 7, 0.9F}, cloud, "app", ThreatCategory::PortScan, 0, 40},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(behavioral_anomaly_score(c.baseline, c.owner, c.process, c.category), c.behavioral) << c.process;
        EXPECT_EQ(intel_anomaly_score(c.baseline, c.owner, c.process), c.intel) << c.process;
    }
}

TEST(BehavioralAlert, LogTextAndEventPayload) {
    test::AnalysisFixture f;
    // The key must equal the hit's process, destination, port and protocol, or the lookup would
    // answer unknown and the payload would change with it.
    f.baseline->known[{"sshd", "203.0.113.5", 22, "TCP"}] = BaselineAnswer{true, 2, 0.75F};
    auto a = hit("k", ThreatCategory::PortScan, Severity::Medium, "203.0.113.5");
    // Passed through to the payload only. The anomaly score has no such input and stays at 20: 10
    // for the missing owner and 10 for an endpoint known for two days.
    a.abuseipdb_score = 77;
    EXPECT_EQ(behavioral_alert_log_text(a),
              "🛡️  Behavioral alert [port_scan/medium] Scan de ports proc=sshd 198.51.100.7 -> 203.0.113.5:22");
    raise_behavioral_alert(f.raising(), a);
    const auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "ThreatDetected");
    // Compared as one string, so the order of the fields counts too. Values that were not found
    // are written as null instead of being left out, and matched_cidr carries the hit's indicator.
    EXPECT_EQ(events[0].data_json,
              R"({"process":"sshd","command_line":"","pid":42,"src_ip":"198.51.100.7","dst_ip":"203.0.113.5",)"
              R"("dst_port":22,"protocol":"TCP","category":"port_scan","severity":"medium",)"
              R"("threat_name":"Scan de ports","source":"behavioral","confidence":90,"actor":null,)"
              R"("matched_cidr":"198.51.100.7","country_code":null,"asn":null,"asn_org":null,)"
              R"("trusted_vendor":false,"baseline_known":true,"baseline_age_days":2,"baseline_freshness":0.75,)"
              R"("anomaly_score":20,"abuseipdb_score":77,"is_vpn":false,"vpn_provider":null,"vpn_source":null,)"
              R"("timestamp":"2025-03-14T09:30:01Z"})");
}

TEST(BehavioralAlert, EnrichesDestinationLocationAndSourceVpn) {
    test::AnalysisFixture f;
    core::BlockingPool pool(2);
    f.ctx->enrichment.geoip = std::make_shared<threat_intel::GeoIp>(
        nullptr, nullptr, nullptr,
        threat_intel::IpDb({{"DE", v4(203, 0, 113, 0), v4(203, 0, 113, 255)}},
                           {{"Cloudflare, Inc.", v4(203, 0, 113, 0), v4(203, 0, 113, 255), 13335}}));
    f.ctx->enrichment.vpn = std::make_shared<threat_intel::VpnIntel>(pool);
    // Keyed by the numeric source address: the VPN question is asked about the source, the
    // location about the destination.
    std::unordered_map<std::uint32_t, threat_intel::VpnMatch> exact{
        {v4(198, 51, 100, 7), threat_intel::VpnMatch{"Commercial VPN", "tolvar/vpn_ip", "198.51.100.7", 80}}};
    f.ctx->enrichment.vpn->install({}, std::move(exact), f.now);

    raise_behavioral_alert(f.raising(), hit("k", ThreatCategory::PortScan, Severity::High, "203.0.113.5"));
    const auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    const std::string& json = events[0].data_json;
    EXPECT_NE(json.find(R"("country_code":"DE","asn":13335,"asn_org":"Cloudflare, Inc.","trusted_vendor":true)"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("is_vpn":true,"vpn_provider":"Commercial VPN","vpn_source":"tolvar/vpn_ip")"),
              std::string::npos)
        << json;
    // unknown endpoint 30, trusted owner -15
    EXPECT_NE(json.find(R"("anomaly_score":15)"), std::string::npos);
    // High severity was chosen so that the notification exists and can be checked for the same
    // country and VPN as the event.
    ASSERT_EQ(f.notifier->sent.size(), 1u);
    EXPECT_EQ(f.notifier->sent[0].country_code, "DE");
    EXPECT_TRUE(f.notifier->sent[0].is_vpn);
    EXPECT_EQ(f.notifier->sent[0].vpn_provider, "Commercial VPN");
}

TEST(BehavioralAlert, UnparsableDestinationHasNoLocation) {
    test::AnalysisFixture f;
    auto a = hit("k", ThreatCategory::AnomalousBehavior, Severity::Medium, "not-an-address");
    // The alert is still scored, as an unknown endpoint without owner: 30 + 10 = 40.
    EXPECT_EQ(raise_behavioral_alert(f.raising(), a).anomaly_score, 40);
}

}  // namespace
}  // namespace corvantide::capture::analysis
