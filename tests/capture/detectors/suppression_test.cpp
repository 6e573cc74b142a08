/*
 * Checks the table of known-safe address ranges and the suppression decision that draws on it. Two
 * tests read the table directly, once row by row and once through lookups of single addresses. The
 * other two pass a threat category, destination and port to check_suppression, then compare the
 * reason, the range pointer and the log text made from the result. The tests share no mutable
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "capture/detectors/net_address.hpp"
#include "capture/detectors/process_lists.hpp"
#include "capture/detectors/suppression.hpp"

namespace corvantide::capture::detectors {
namespace {

using models::ThreatCategory;

TEST(KnownSafeRanges, TableShape) {
    std::size_t cloud = 0, cdn = 0, update = 0, messaging = 0;
    for (const auto& row : KNOWN_SAFE_RANGES) {
        // Each comparison adds 0 or 1, so a row raises only the counter that matches its kind.
        cloud += row.kind == "cloud";
        cdn += row.kind == "cdn";
        update += row.kind == "update";
        messaging += row.kind == "messaging";
        EXPECT_TRUE(parse_ipv4(row.cidr.substr(0, row.cidr.find('/')))) << row.cidr;
    }
    // The counts are exact, so adding, removing or reclassifying a row of these kinds means
    // updating the figures here.
    EXPECT_EQ(cloud, 164u);
    EXPECT_EQ(cdn, 21u);
    EXPECT_EQ(update, 6u);
    EXPECT_EQ(messaging, 2u);
}

TEST(KnownSafeRanges, FirstContainingRowDecides) {
    const KnownSafeRange* row = find_known_safe_range("20.50.1.1");
    // ASSERT rather than EXPECT, because the next lines dereference the pointer and a null must
    // end the test first.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->cidr, "20.0.0.0/8");
    EXPECT_EQ(row->provider, "Microsoft Azure");
    row = find_known_safe_range("17.254.1.1");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->cidr, "17.0.0.0/8");
    row = find_known_safe_range("4.210.0.1");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->provider, "AWS");
    // Range ends are inside, the next address is not.
    EXPECT_NE(find_known_safe_range("192.30.255.255"), nullptr);
    EXPECT_EQ(find_known_safe_range("192.31.0.0"), nullptr);
    // An IPv6 address and unparsable text give the same null as an IPv4 address outside the table.
    EXPECT_EQ(find_known_safe_range("2001:4860:4860::8888"), nullptr);
    EXPECT_EQ(find_known_safe_range("not an address"), nullptr);
}

TEST(Suppression, ByCategoryKindAndResolver) {
    using R = SuppressionReason;
    struct Case {
        ThreatCategory category;
        std::string_view dst;
        std::uint16_t port;
        R expected;
    };
    const Case cases[] = {
        {ThreatCategory::PortScan, "20.50.1.1", 22, R::KnownSafe},
        {ThreatCategory::Flood, "3.3.3.3", 80, R::KnownSafe},
        {ThreatCategory::BeaconC2, "104.16.1.1", 443, R::KnownSafe},       // cdn
        {ThreatCategory::BeaconC2, "3.3.3.3", 443, R::NotSuppressed},      // AWS cloud
        {ThreatCategory::BeaconC2, "17.254.1.1", 443, R::NotSuppressed},   // cloud row decides first
        {ThreatCategory::Cryptomining, "52.113.0.1", 3333, R::KnownSafe},  // messaging
        {ThreatCategory::HttpAnomaly, "204.79.135.9", 80, R::KnownSafe},   // update
        {ThreatCategory::DgaDomain, "34.1.2.3", 53, R::KnownSafe},         // cloud
        {ThreatCategory::DgaDomain, "104.16.1.1", 53, R::NotSuppressed},   // cdn, then not a resolver
        {ThreatCategory::DnsTunneling, "8.8.8.8", 53, R::KnownSafe},       // table before resolver list
        {ThreatCategory::DnsTunneling, "9.9.9.9", 53, R::PublicResolver},
        {ThreatCategory::DnsTunneling, "9.9.9.9", 5353, R::NotSuppressed},
        {ThreatCategory::DgaDomain, "192.168.1.1", 53, R::LocalResolver},
        {ThreatCategory::DgaDomain, "192.168.1.1", 5353, R::NotSuppressed},
        {ThreatCategory::DgaDomain, "2001:4860:4860::8888", 53, R::PublicResolver},
        {ThreatCategory::DgaDomain, "2001:4860:4860:0:0:0:0:8888", 53, R::NotSuppressed},
        {ThreatCategory::DgaDomain, "fe80::1", 53, R::LocalResolver},
        {ThreatCategory::DgaDomain, "fe81::1", 53, R::NotSuppressed},
        {ThreatCategory::DgaDomain, "::1", 53, R::LocalResolver},
        {ThreatCategory::DgaDomain, "172.31.0.1", 53, R::LocalResolver},
        {ThreatCategory::DgaDomain, "172.32.0.1", 53, R::NotSuppressed},
        {ThreatCategory::DgaDomain, "169.254.3.3", 53, R::LocalResolver},
        {ThreatCategory::PortScan, "9.9.9.9", 53, R::NotSuppressed},  // resolver rule is for DNS alerts only
        {ThreatCategory::Honeytoken, "20.50.1.1", 445, R::NotSuppressed},
        {ThreatCategory::AnomalousBehavior, "104.16.1.1", 53, R::NotSuppressed},
        {ThreatCategory::ReverseShell, "3.3.3.3", 4444, R::NotSuppressed},
        {ThreatCategory::PortScan, "2606:4700::1", 22, R::NotSuppressed},  // IPv6 never in the table
    };
    for (const auto& c : cases) {
        const Suppression s = check_suppression(c.category, c.dst, c.port);
        // The message names the inputs, since a failure inside the loop would otherwise not tell
        // which row it came from.
        EXPECT_EQ(s.reason, c.expected) << models::to_text(c.category) << " " << c.dst << ":" << c.port;
        // The range is set exactly when the reason is KnownSafe; both resolver reasons leave it
        // null.
        EXPECT_EQ(s.range != nullptr, c.expected == R::KnownSafe);
    }
}

TEST(Suppression, LogTexts) {
    // Feeds the same three inputs to the decision and to the text, so each expected string also
    // depends on the real decision.
    auto text = [](ThreatCategory c, std::string_view ip, std::uint16_t port) {
        return suppression_log_text(c, ip, port, check_suppression(c, ip, port));
    };
    EXPECT_EQ(text(ThreatCategory::PortScan, "20.50.1.1", 22),
              "🔇 Suppressed port_scan alert for 20.50.1.1 (known-safe: Microsoft Azure / 20.0.0.0/8)");
    EXPECT_EQ(text(ThreatCategory::DnsTunneling, "8.8.8.8", 53),
              "🔇 Suppressed dns_tunneling alert for 8.8.8.8 (known-safe: Google / 8.8.8.0/24)");
    EXPECT_EQ(text(ThreatCategory::DgaDomain, "9.9.9.9", 53),
              "🔇 Suppressed dga_domain alert for public DNS resolver 9.9.9.9");
    // The local resolver text includes the port, unlike the public resolver text.
    EXPECT_EQ(text(ThreatCategory::DgaDomain, "192.168.1.1", 53),
              "🔇 Suppressed dga_domain alert for local DNS resolver 192.168.1.1:53");
    // An alert that is not suppressed gives an empty text. The address is the one suppressed for
    // PortScan above, so the category alone makes the difference.
    EXPECT_EQ(text(ThreatCategory::Honeytoken, "20.50.1.1", 22), "");
}

}  // namespace
}  // namespace corvantide::capture::detectors
