#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "capture/detectors/alert_dedup.hpp"
#include "capture/detectors/bounded_map.hpp"
#include "capture/detectors/detector_state.hpp"
#include "capture/detectors/detector_test_packets.hpp"
#include "capture/detectors/sliding_window.hpp"
#include "support/heap.hpp"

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

// Capture workers that raise the same key at the same moment let exactly one alert through.
TEST(AlertDeduplicator, RacingWorkersAdmitAKeyOnce) {
    constexpr int kKeys = 20000;
    constexpr int kWorkers = 4;
    AlertDeduplicator dedup;
    std::atomic<int> admitted{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kWorkers) {
            }
            for (int k = 0; k < kKeys; ++k)
                if (dedup.admit("flood|SYN|" + std::to_string(k), at(1))) admitted.fetch_add(1);
        });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(admitted.load(), kKeys);
}

// Spoofed sources must not grow a tracker without bound, and eviction must not change what a
// key that is still inside its window decides.
template <class List>
void pruning_keeps_what_a_full_scan_keeps() {
    const auto kept = [](const std::vector<double>& seconds, std::size_t bound) {
        List list;
        for (std::size_t i = 0; i < seconds.size(); ++i)
            record_observation(list, static_cast<int>(i), at(seconds[i]), std::chrono::seconds(10), bound);
        std::vector<int> values;
        for (std::size_t k = 0; k < list.size(); ++k) values.push_back(list[k].value);
        return values;
    };
    struct {
        const char* name;
        std::vector<double> seconds;
        std::size_t bound;
        std::vector<int> expected;
    } const cases[] = {
        {"in order, one expires", {100, 105, 111}, 0, {1, 2}},
        {"exactly the window old stays", {100, 105, 110}, 0, {0, 1, 2}},
        {"clock back: a later instant shields nothing", {100, 105, 50, 112}, 0, {1, 3}},
        {"clock back, then in order again", {100, 50, 55, 200, 205}, 0, {3, 4}},
        {"bound keeps the newest", {1, 2, 3, 4}, 2, {2, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(kept(c.seconds, c.bound), c.expected) << c.name;

    // A long run with occasional steps back, against a list pruned by a whole scan every time.
    List fast;
    std::vector<std::pair<int, Instant>> reference;
    std::uint32_t x = 99;
    double t = 1000;
    for (int i = 0; i < 3000; ++i) {
        x = x * 1103515245U + 12345U;
        t += (x >> 16) % 50 == 0 ? -30.0 : static_cast<double>((x >> 8) % 100) / 40.0;
        const Instant now = at(t);
        record_observation(fast, i, now, std::chrono::seconds(10), 256);
        std::erase_if(reference, [&](const auto& o) { return age(now, o.second) > std::chrono::seconds(10); });
        reference.emplace_back(i, now);
        while (reference.size() > 256) reference.erase(reference.begin());
        ASSERT_EQ(fast.size(), reference.size()) << i;
        for (std::size_t k = 0; k < fast.size(); ++k) ASSERT_EQ(fast[k].value, reference[k].first) << i;
    }
    // Copies and moves keep the observations in order, whether they sit inline or on the heap.
    List copy = fast;
    List moved = std::move(copy);
    ASSERT_EQ(moved.size(), reference.size());
    for (std::size_t k = 0; k < moved.size(); ++k) ASSERT_EQ(moved[k].value, reference[k].first);
}

// Lists whose instants only grow are pruned from the front; one that ever went back in time is
// scanned whole. Both must keep exactly what a full scan keeps, in the deque and in the ring.
TEST(ObservationList, PruningKeepsWhatAFullScanKeeps) { pruning_keeps_what_a_full_scan_keeps<ObservationList<int>>(); }
TEST(ObservationWindow, PruningKeepsWhatAFullScanKeeps) {
    pruning_keeps_what_a_full_scan_keeps<ObservationWindow<int, 2>>();
    // A 16-bit length wraps its head within a ring of the bound's size.
    pruning_keeps_what_a_full_scan_keeps<ObservationWindow<int, 2, std::uint16_t>>();
}

// A grown ring keeps its heap pointer where the inline observations were: moving and copying
// between inline and grown rings must hand over, or free, the right one (the sanitizers see a
// text that leaks or is freed twice).
TEST(ObservationWindow, TextsSurviveMovesAndCopiesBetweenInlineAndGrownRings) {
    using Ring = ObservationWindow<std::string, 2, std::uint16_t>;
    const auto text = [](int i) { return "a text longer than the small-string room #" + std::to_string(i); };
    const auto filled = [&](int n, int from) {
        Ring ring;
        for (int i = 0; i < n; ++i)
            record_observation(ring, text(from + i), at(from + i), std::chrono::seconds(1000), 64);
        return ring;
    };
    const auto values = [](const Ring& ring) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < ring.size(); ++i) out.push_back(ring[i].value);
        return out;
    };
    const auto expected = [&](int n, int from) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back(text(from + i));
        return out;
    };
    for (const int target_size : {0, 1, 2, 5}) {
        for (const int source_size : {0, 1, 2, 9}) {
            SCOPED_TRACE(std::to_string(target_size) + " <- " + std::to_string(source_size));
            Ring target = filled(target_size, 100);
            Ring source = filled(source_size, 200);
            Ring copy = source;
            target = source;
            EXPECT_EQ(values(target), expected(source_size, 200));
            Ring moved_into = filled(target_size, 300);
            moved_into = std::move(copy);
            EXPECT_EQ(values(moved_into), expected(source_size, 200));
            EXPECT_TRUE(copy.empty());
            // The emptied ring is inline again and takes new observations.
            record_observation(copy, text(1), at(1), std::chrono::seconds(1000), 64);
            record_observation(copy, text(2), at(2), std::chrono::seconds(1000), 64);
            record_observation(copy, text(3), at(3), std::chrono::seconds(1000), 64);
            EXPECT_EQ(values(copy), expected(3, 1));
            Ring built(std::move(source));
            EXPECT_EQ(values(built), expected(source_size, 200));
        }
    }
}

TEST(BoundedMap, IdleEvictionAndKeyCap) {
    BoundedMap<int> map(std::chrono::seconds(10), 100);
    for (int i = 0; i < 50; ++i) map.update("old" + std::to_string(i), at(0), [](int& v) { ++v; });
    map.update("fresh", at(5), [](int& v) { ++v; });
    EXPECT_EQ(map.evict_idle(at(10)), 0u);  // exactly 10 s idle stays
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

// Past its cap a map drops its idle keys and, when more than half the cap is still held, the least
// recently touched half of the rest, ties at the median included. A model that does just that, one
// step after the other, over a workload of idle keys, returning ones and shared instants: the map
// keeps the same keys.
TEST(BoundedMap, PastTheCapKeepsWhatDroppingTheIdleThenTheOlderHalfKeeps) {
    constexpr std::size_t kCap = 64;
    constexpr std::int64_t kIdleMs = 10000;
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        BoundedMap<int, std::uint64_t, MixedKeyHash> map(std::chrono::milliseconds(kIdleMs), kCap);
        std::map<std::uint64_t, std::int64_t> model;  // key -> last touch, ms
        std::int64_t now = 0;
        for (int step = 0; step < 5000; ++step) {
            const unsigned r = rng() % 100;
            if (r >= 97) {
                now += kIdleMs + 1 - static_cast<std::int64_t>(rng() % 3000);
            } else if (r >= 40) {
                now += static_cast<std::int64_t>(rng() % 500);
            }
            const std::uint64_t key = rng() % 300;
            map.update(key, at(0) + std::chrono::milliseconds(now), [](int& v) { ++v; });
            const bool created = !model.contains(key);
            model[key] = now;
            if (created && model.size() > kCap) {
                std::erase_if(model, [&](const auto& e) { return now - e.second > kIdleMs; });
                if (model.size() > kCap / 2) {
                    std::vector<std::int64_t> touched;
                    for (const auto& [k, t] : model) touched.push_back(t);
                    const auto middle = touched.begin() + static_cast<std::ptrdiff_t>(touched.size() / 2);
                    std::nth_element(touched.begin(), middle, touched.end());
                    const std::int64_t cutoff = *middle;
                    std::erase_if(model, [&](const auto& e) { return e.second <= cutoff; });
                }
            }
            ASSERT_EQ(map.size(), model.size()) << "step " << step;
        }
        for (std::uint64_t key = 0; key < 300; ++key) ASSERT_EQ(map.get(key).has_value(), model.contains(key)) << key;
    }
}

// A spoofed flood fills a map to its key cap; the tables it grew stayed that size after the keys
// went, tens of megabytes across the detectors. Their memory goes back once the keys have.
TEST(BoundedMap, TablesShrinkOnceTheirKeysHaveGone) {
    BoundedMap<std::array<std::uint64_t, 8>, std::uint64_t, MixedKeyHash> map(std::chrono::seconds(10));
    const std::size_t before = test::heap_in_use();
    for (std::uint64_t i = 0; i < kDefaultMaxKeys; ++i) map.update(i, at(0), [](auto& v) { v[0] = 1; });
    const std::size_t full = test::heap_in_use() - before;
    ASSERT_GT(full, kDefaultMaxKeys * 64);
    map.update(1u << 30, at(20), [](auto& v) { v[0] = 2; });  // the key past the cap makes room at once
    map.evict_idle(at(20));
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.get(1u << 30).value()[0], 2u);
    const std::size_t left = test::heap_in_use() - before;
    EXPECT_LT(left, full / 20) << "the tables keep " << left << " of the " << full << " bytes they had";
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
