/*
 * Feeds detect_beacon outbound packets at chosen times and checks when a flow is regular enough to
 * raise a hit, and with what severity, text and confidence. observe sends one packet and series a
 * whole timeline, both into a BeaconHistories owned by the test, because each packet is judged
 * together with those stored before it. Times are plain seconds turned into instants by at(), so
 * nothing waits. The last test skips the packets and runs evaluate_beacon on a history filled by
 * hand.
 */
#include <gtest/gtest.h>

#include <vector>

#include "capture/detectors/beacon_detector.hpp"
#include "capture/detectors/detector_test_packets.hpp"

namespace corvantide::capture::detectors {
namespace {

using models::Severity;
using testing::at;
using testing::TestPacket;

std::optional<DetectorHit> observe(BeaconHistories& h, double time, std::uint64_t size = 60, std::uint16_t port = 443,
                                   std::string remote = "203.0.113.77") {
    auto p = TestPacket::outbound("192.168.1.10", 50000, std::move(remote), port).owner("implant.exe", 66).size(size);
    return detect_beacon(h, p.fields(), at(time));
}

// Observations at the given times with the given sizes; returns the last result.
std::optional<DetectorHit> series(BeaconHistories& h, const std::vector<double>& times,
                                  const std::vector<std::uint64_t>& sizes = {}) {
    // Only the result of the last observation is returned, so a hit raised earlier in the series
    // goes unnoticed. Sizes, when given, must be at least as many as the times.
    std::optional<DetectorHit> last;
    for (std::size_t i = 0; i < times.size(); ++i) last = observe(h, times[i], sizes.empty() ? 60 : sizes[i]);
    return last;
}

// n observations make n - 1 intervals: regular(5, 60) gives 0, 60, 120, 180 and 240.
std::vector<double> regular(int n, double interval) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(i * interval);
    return out;
}

TEST(Beacon, FiveRegularObservationsAreCritical) {
    BeaconHistories h;
    EXPECT_FALSE(series(h, regular(4, 60)));
    // Continues the rhythm that ended at 180 s, as the fifth observation. Steady timing gives 50
    // and steady size 35, hence 85%; the number of observations adds nothing yet at five.
    auto hit = observe(h, 240);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->severity, Severity::Critical);
    EXPECT_EQ(hit->dedupe_key, "beacon|implant.exe|203.0.113.77");
    EXPECT_EQ(hit->message, "Beacon C2: intervalle 60.0s (jitter 0%, size~60B±0%, 5 obs, conf 85%)");
    EXPECT_EQ(hit->category, models::ThreatCategory::BeaconC2);
    EXPECT_EQ(hit->dst_port, 443);
    EXPECT_EQ(hit->indicator, "203.0.113.77");
}

// With the deduplication passed in, the hits of a regular flow after the raised one are dropped
// within its window, and the first after it is the same hit as without it.
TEST(Beacon, HitsDeduplicationWouldDropAreNotBuilt) {
    // Both histories receive the same packets; the one without deduplication shows what the other
    // would have raised.
    BeaconHistories with, alone;
    AlertDeduplicator raised;
    const auto step = [&](double t) {
        auto p = TestPacket::outbound("192.168.1.10", 50000, "203.0.113.77", 443).owner("implant.exe", 66).size(60);
        const auto a = detect_beacon(with, p.fields(), at(t), &raised);
        const auto b = detect_beacon(alone, p.fields(), at(t));
        return std::pair{a, b};
    };
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(step(i * 60.0).first);
    auto [first, first_alone] = step(240);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, *first_alone);
    // The detector only consults the deduplicator, so the test has to record the raised alert
    // itself.
    ASSERT_TRUE(raised.admit(first->dedupe_key, at(240)));
    auto [dropped, dropped_alone] = step(300);
    EXPECT_FALSE(dropped) << "within 120 s of the raised alert";
    EXPECT_TRUE(dropped_alone);
    // Keeps the rhythm; the result, exactly 120 s after the alert, is left unchecked. Without this
    // packet the gap of 120 s would bring the jitter to about 0.32, and the hit at 420 s would
    // fail for that reason.
    step(360);
    auto [again, again_alone] = step(420);  // 180 s after the raised one
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *again_alone);
}

TEST(Beacon, FifteenObservationsReachFullConfidence) {
    BeaconHistories h;
    auto hit = series(h, regular(15, 30));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->message, "Beacon C2: intervalle 30.0s (jitter 0%, size~60B±0%, 15 obs, conf 100%)");
}

// The mean interval may be 10 s and 600 s themselves, while the jitter must stay below 0.3.
// Intervals of 7.1 and 12.9 s have mean 10 and deviation 2.9, so 0.29 still alerts.
TEST(Beacon, MeanIntervalAndJitterLimits) {
    struct Case {
        const char* what;
        std::vector<double> times;
        bool alert;
    };
    const Case cases[] = {
        {"5 s apart", regular(6, 5), false},
        {"15 min apart", regular(6, 900), false},
        {"exactly 10 s", regular(5, 10), true},
        {"exactly 600 s", regular(5, 600), true},
        // Intervals 7, 13, 7, 13: mean 10, deviation 3, jitter exactly 0.3.
        {"jitter 0.3", {0, 7, 20, 27, 40}, false},
        {"jitter 0.29", {0, 7.1, 20, 27.1, 40}, true},
    };
    for (const auto& c : cases) {
        BeaconHistories h;
        EXPECT_EQ(series(h, c.times).has_value(), c.alert) << c.what;
    }
}

TEST(Beacon, SizeSpreadAndConfidenceBands) {
    BeaconHistories h;
    // Strongly varying sizes: no size score, regular timing gives 50 and a medium alert.
    auto hit = series(h, regular(5, 60), {100, 10, 100, 10, 100});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->severity, Severity::Medium);
    EXPECT_NE(hit->message.find("conf 50%"), std::string::npos) << hit->message;
    EXPECT_NE(hit->message.find("size~64B±"), std::string::npos) << hit->message;

    // With a mean size of 0 the relative spread has no finite value: it is printed as inf and
    // earns no size score, leaving the 50 for timing.
    BeaconHistories zero;
    hit = series(zero, regular(5, 60), {0, 0, 0, 0, 0});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->message, "Beacon C2: intervalle 60.0s (jitter 0%, size~0B±inf%, 5 obs, conf 50%)");

    // 10 observations: 50 + 35 + 7.5 = 92.5, made whole by rounding.
    BeaconHistories ten;
    hit = series(ten, regular(10, 60));
    ASSERT_TRUE(hit);
    EXPECT_NE(hit->message.find("conf 93%"), std::string::npos) << hit->message;
}

TEST(Beacon, NtpIsIgnoredAndOnlyLastTwentyCount) {
    BeaconHistories h;
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(observe(h, i * 60.0, 60, 123));
    EXPECT_EQ(h.histories.size(), 0u);

    // One long gap, then 20 regular observations: once the gap leaves the last 20 the series
    // qualifies.
    BeaconHistories g;
    // These 20 observations have a mean interval of (5000 + 18 × 60) / 19 = 320 s, which is within
    // the limits, so it is the jitter that prevents a hit. The next observation pushes out the one
    // at 0 s.
    std::vector<double> times{0};
    for (int i = 0; i < 19; ++i) times.push_back(5000 + i * 60.0);
    EXPECT_FALSE(series(g, times));
    EXPECT_TRUE(observe(g, 5000 + 19 * 60.0));
}

TEST(Beacon, StatisticsMatchTheFormulas) {
    BeaconHistory history;
    for (double t : {0.0, 50.0, 110.0, 160.0, 220.0}) {
        history.observations.push_back({100, at(t)});
    }
    auto stats = evaluate_beacon(history);
    ASSERT_TRUE(stats);
    EXPECT_DOUBLE_EQ(stats->mean_interval, 55.0);
    // The intervals 50, 60, 50, 60 deviate by 5 when the squares are divided by their count;
    // dividing by one less would give about 5.77 and miss the tolerance.
    EXPECT_NEAR(stats->jitter, 5.0 / 55.0, 1e-12);
    EXPECT_EQ(stats->size_spread, 0.0);
    // 50 × (1 − 0.0909/0.3) + 35 = 69.85 → 70, the lowest high confidence.
    EXPECT_EQ(stats->confidence, 70);
}

}  // namespace
}  // namespace corvantide::capture::detectors
