#include <gtest/gtest.h>

#include <string>

#include "capture/detectors/alert_dedup.hpp"
#include "capture/detectors/bounded_map.hpp"
#include "capture/detectors/detector_state.hpp"
#include "capture/detectors/detector_test_packets.hpp"

namespace corvantide::capture::detectors {
namespace {

using models::AnalysisLevel;
using testing::at;
using testing::TestPacket;

TEST(DetectorState, ThresholdsAndSamplingFromAnalysisLevel) {
    struct Case {
        AnalysisLevel level;
        std::size_t port_scan;
        std::size_t probe;
        std::uint32_t divisor;
    };
    for (const Case c : {Case{AnalysisLevel::Low, 30, 6, 100}, Case{AnalysisLevel::Medium, 15, 3, 10},
                         Case{AnalysisLevel::High, 10, 2, 1}}) {
        DetectorState state(c.level);
        EXPECT_EQ(state.port_scan_tracker.threshold, c.port_scan);
        EXPECT_EQ(state.probe_tracker.threshold, c.probe);
        EXPECT_EQ(state.brute_force_tracker.threshold, 20u);
        EXPECT_EQ(state.system_tool_alerts.quiet_period, std::chrono::seconds(600));
        EXPECT_EQ(sampling_divisor(c.level), c.divisor);
    }
}

TEST(DetectorState, SamplingPoints) {
    EXPECT_TRUE(is_sampled(0, 10));
    EXPECT_FALSE(is_sampled(1, 10));
    EXPECT_FALSE(is_sampled(9, 10));
    EXPECT_TRUE(is_sampled(10, 10));
    EXPECT_TRUE(is_sampled(20, 10));
    EXPECT_TRUE(is_sampled(7, 1));
    EXPECT_TRUE(is_sampled(7, 0));
    int sampled = 0;
    for (std::uint64_t n = 0; n < 1000; ++n) sampled += is_sampled(n, 100);
    EXPECT_EQ(sampled, 10);
}

TEST(AlertDeduplicator, WholeSecondWindowAndRenewal) {
    AlertDeduplicator dedup;
    EXPECT_TRUE(dedup.admit("port_scan|1.2.3.4|inbound", at(0)));
    EXPECT_FALSE(dedup.admit("port_scan|1.2.3.4|inbound", at(119.9)));
    EXPECT_TRUE(dedup.admit("port_scan|1.2.3.4|outbound", at(119.9)));
    EXPECT_TRUE(dedup.admit("port_scan|1.2.3.4|inbound", at(120)));
    EXPECT_FALSE(dedup.admit("port_scan|1.2.3.4|inbound", at(239.5)));  // renewed at 120
    EXPECT_FALSE(dedup.admit("port_scan|1.2.3.4|inbound", at(100)));    // a stored time later than now
}

// Spoofed sources must not grow a tracker without bound, and eviction must not change what a
// key that is still inside its window decides.
TEST(BoundedMap, IdleEvictionAndKeyCap) {
    BoundedMap<int> map(std::chrono::seconds(10), 100);
    for (int i = 0; i < 50; ++i) map.update("old" + std::to_string(i), at(0), [](int& v) { ++v; });
    map.update("fresh", at(5), [](int& v) { ++v; });
    EXPECT_EQ(map.evict_idle(at(10)), 0u);   // exactly 10 s idle stays
    EXPECT_EQ(map.evict_idle(at(10.5)), 50u);
    EXPECT_EQ(map.get("fresh"), 1);

    for (int i = 0; i < 1000; ++i) map.update("k" + std::to_string(i), at(20 + i * 0.001), [](int& v) { ++v; });
    EXPECT_LE(map.size(), 100u);
    EXPECT_EQ(map.get("k999"), 1);  // the newest keys survive
    EXPECT_FALSE(map.get("k0"));

    // A burst sharing one instant still cannot pass the cap.
    BoundedMap<int> same(std::chrono::seconds(10), 100);
    for (int i = 0; i < 1000; ++i) same.update("s" + std::to_string(i), at(0), [](int& v) { ++v; });
    EXPECT_LE(same.size(), 100u);
}

TEST(DetectorState, EvictionLeavesLiveKeysDecidingAsBefore) {
    DetectorState state(AnalysisLevel::Medium);
    for (int i = 0; i < 1000; ++i) {
        auto spoofed = TestPacket::inbound("198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256), 1,
                                           "192.168.1.10", 80);
        detect_port_scan(state.port_scan_tracker, spoofed.fields(), at(0));
        detect_flood(state.flood_tracker, spoofed.fields(), true, at(0));
    }
    for (std::uint16_t port = 1; port <= 14; ++port) {
        detect_port_scan(state.port_scan_tracker, TestPacket::inbound("203.0.113.1", 1, "192.168.1.10", port).fields(),
                         at(9));
    }
    EXPECT_GE(state.evict_expired(at(10.5)), 2000u);
    EXPECT_EQ(state.port_scan_tracker.recent_syns.size(), 1u);
    EXPECT_EQ(state.flood_tracker.size(), 0u);
    EXPECT_TRUE(detect_port_scan(state.port_scan_tracker,
                                 TestPacket::inbound("203.0.113.1", 1, "192.168.1.10", 15).fields(), at(11)));
}

}  // namespace
}  // namespace corvantide::capture::detectors
