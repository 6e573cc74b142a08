#include <gtest/gtest.h>

#include "capture/detectors/detector_test_packets.hpp"
#include "capture/detectors/alert_dedup.hpp"
#include "capture/detectors/flood_detector.hpp"
#include "capture/detectors/scan_detectors.hpp"

namespace corvantide::capture::detectors {
namespace {

using testing::at;
using testing::TestPacket;

// `count` packets spread evenly over `span` seconds; returns the last result.
std::optional<DetectorHit> burst(FloodTracker& t, int count, double span, bool syn, std::uint16_t dport = 80,
                                 double start = 0.0) {
    std::optional<DetectorHit> last;
    for (int i = 0; i < count; ++i) {
        auto p = TestPacket::inbound("198.51.100.66", static_cast<std::uint16_t>(1024 + i % 60000), "192.168.1.10",
                                     dport);
        if (!syn) p.udp();
        last = detect_flood(t, p.fields(), syn, at(start + (count > 1 ? span * i / (count - 1) : 0.0)));
    }
    return last;
}

TEST(Flood, ThresholdsAtTheirLimits) {
    struct Case {
        bool syn;
        int count;
        bool alert;
    };
    for (const Case c :
         {Case{true, 199, false}, Case{true, 200, true}, Case{false, 499, false}, Case{false, 500, true}}) {
        FloodTracker t;
        EXPECT_EQ(burst(t, c.count, 9.9, c.syn).has_value(), c.alert) << c.syn << " " << c.count;
    }
}

// With the deduplication passed in, the packets of a flood after its raised alert build no hit
// within the window; the first raised one is the same hit as without it.
TEST(Flood, HitsDeduplicationWouldDropAreNotBuilt) {
    for (const bool syn : {true, false}) {
        FloodTracker with, alone;
        AlertDeduplicator raised;
        const int threshold = syn ? 200 : 500;
        std::optional<DetectorHit> first;
        int built = 0;
        for (int i = 0; i < threshold + 50; ++i) {
            auto p = TestPacket::inbound("198.51.100.66", static_cast<std::uint16_t>(1024 + i), "192.168.1.10", 53);
            if (!syn) p.udp();
            const auto t = at(i * 0.01);
            const auto a = detect_flood(with, p.fields(), syn, t, &raised);
            const auto b = detect_flood(alone, p.fields(), syn, t);
            EXPECT_EQ(b.has_value(), i + 1 >= threshold) << syn << " " << i;
            if (!a) continue;
            ++built;
            EXPECT_EQ(*a, *b) << syn;
            EXPECT_TRUE(raised.admit(a->dedupe_key, t));
        }
        EXPECT_EQ(built, 1) << syn;
    }
}

TEST(Flood, HitTexts) {
    FloodTracker t;
    auto hit = burst(t, 200, 5, true, 443);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->dedupe_key, "flood|SYN|198.51.100.66|192.168.1.10|443");
    EXPECT_EQ(hit->message, "SYN flood suspect: 200 packets to 192.168.1.10:443 in 10s");
    EXPECT_EQ(hit->severity, models::Severity::Critical);
    EXPECT_EQ(hit->category, models::ThreatCategory::Flood);
    EXPECT_EQ(hit->indicator, "198.51.100.66");
    EXPECT_EQ(hit->dst_ip, "192.168.1.10");
    FloodTracker u;
    hit = burst(u, 500, 5, false, 53);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->message, "UDP flood suspect: 500 packets to 192.168.1.10:53 in 10s");
    EXPECT_EQ(hit->protocol, "UDP");
}

TEST(Flood, PortsCountApartAndNonSynTcpIsIgnored) {
    FloodTracker t;
    EXPECT_FALSE(burst(t, 150, 5, true, 80));
    EXPECT_FALSE(burst(t, 150, 5, true, 81));
    auto ack = TestPacket::inbound("198.51.100.66", 1, "192.168.1.10", 80);
    EXPECT_FALSE(detect_flood(t, ack.fields(), false, at(6)));
    EXPECT_EQ(t.size(), 2u);  // the non-SYN TCP packet recorded nothing
}

// Every packet of a spoofed flood is a new key of the flood and port-scan maps; an entry past one
// cache line costs each of them a second miss.
TEST(Flood, EntriesOfTheMapsASpoofedFloodFillsFitALine) {
    EXPECT_LE(FloodTracker::kMapEntryBytes, 64u);
    EXPECT_LE(decltype(PortScanTracker::recent_syns)::kEntryBytes, 64u);
}

TEST(Flood, WindowEdgeAndBound) {
    FloodTracker t;
    // 199 SYNs at 0 s, one at 10 s: the first ones are exactly 10 s old and still count.
    EXPECT_FALSE(burst(t, 199, 0, true));
    EXPECT_TRUE(burst(t, 1, 0, true, 80, 10.0));
    // At 10.001 s the 0 s packets are gone.
    EXPECT_FALSE(burst(t, 1, 0, true, 80, 10.001));

    FloodTracker big;
    auto hit = burst(big, 3000, 9, true);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->message, "SYN flood suspect: 2048 packets to 192.168.1.10:80 in 10s");
}

}  // namespace
}  // namespace corvantide::capture::detectors
