/*
 * Feeds hand-built ARP frames to the check, which remembers the MACs seen for each sender address
 * and reports when a second one turns up within the window. Times are passed in as offsets from a
 * fixed start, so no test waits or depends on the real clock. Frames that are too short or name no
 * sender address must leave no trace, and prune() drops old addresses.
 */
#include "capture/arp_check.hpp"

#include <gtest/gtest.h>

#include "support/frames.hpp"

namespace corvantide::capture {
namespace {

using namespace std::chrono_literals;

const std::chrono::steady_clock::time_point kArpT0{std::chrono::hours(1000)};

test::Frame arp(const char* ip, const char* mac, std::uint16_t op = 2) {
    return test::ethernet(0x0806, test::arp_packet(op, mac, ip, "00:00:00:00:00:00", "10.0.0.1"), mac);
}

constexpr const char* A = "aa:aa:aa:aa:aa:aa";
constexpr const char* B = "bb:bb:bb:bb:bb:bb";

TEST(ArpSpoofingCheck, SecondMacRaisesWithTheTemplate) {
    ArpSpoofingCheck check;
    EXPECT_FALSE(check.observe(arp("10.0.0.5", A), kArpT0));
    auto f = check.observe(arp("10.0.0.5", B, 1), kArpT0 + 10s);  // requests count like replies
    ASSERT_TRUE(f);
    EXPECT_EQ(f->dedupe_key, "arp|10.0.0.5");
    EXPECT_EQ(f->message, "ARP spoofing suspect: 10.0.0.5 changed MAC from aa:aa:aa:aa:aa:aa to bb:bb:bb:bb:bb:bb");
    EXPECT_EQ(f->ip, "10.0.0.5");
    // Every later frame while two MACs are in the window finds again; deduplication is the raiser's.
    EXPECT_TRUE(check.observe(arp("10.0.0.5", B), kArpT0 + 20s));
}

TEST(ArpSpoofingCheck, WindowEdges) {
    // A gap of exactly 600 s still counts as inside the window; one second more does not.
    struct {
        std::chrono::seconds gap;
        bool raises;
    } const cases[] = {{600s, true}, {601s, false}};
    for (const auto& c : cases) {
        ArpSpoofingCheck check;
        check.observe(arp("10.0.0.5", A), kArpT0);
        EXPECT_EQ(check.observe(arp("10.0.0.5", B), kArpT0 + c.gap).has_value(), c.raises) << c.gap.count();
    }
}

TEST(ArpSpoofingCheck, BackAndForthNamesTheLastOtherMac) {
    ArpSpoofingCheck check;
    check.observe(arp("10.0.0.5", A), kArpT0);
    check.observe(arp("10.0.0.5", B), kArpT0 + 1s);
    // Both MACs are in the window now, and A is the older one. The finding must name B as the
    // previous MAC, not the first one recorded.
    auto f = check.observe(arp("10.0.0.5", A), kArpT0 + 2s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->previous_mac, B);
    EXPECT_EQ(f->mac, A);
}

TEST(ArpSpoofingCheck, QuietCasesAndBounds) {
    ArpSpoofingCheck check;
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(check.observe(arp("10.0.0.7", A), kArpT0 + std::chrono::seconds(i)));
    // Too short, and address probes from two hosts.
    auto shortframe = arp("10.0.0.9", B);
    // The Ethernet header takes 14 bytes and the ARP body 28, so 41 is one byte short.
    shortframe.resize(41);
    EXPECT_FALSE(check.observe(shortframe, kArpT0));
    EXPECT_FALSE(check.observe(arp("0.0.0.0", A), kArpT0));
    EXPECT_FALSE(check.observe(arp("0.0.0.0", B), kArpT0 + 1s));
    // Forged senders are forgotten once the window has passed.
    for (int i = 0; i < 1000; ++i)
        check.observe(arp(("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str(), A), kArpT0);
    EXPECT_EQ(check.addresses(), 1001u);
    check.prune(kArpT0 + 700s);
    EXPECT_EQ(check.addresses(), 0u);
}

}  // namespace
}  // namespace corvantide::capture
