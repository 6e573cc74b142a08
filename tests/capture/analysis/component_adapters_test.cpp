/*
 * Checks the adapters through which the analysis reads the baseline and decoy stores, and the sink
 * that turns ARP frames into alerts. The stores are filled in memory and queried through the
 * adapter, so the expected answers depend only on the entries and, for the baseline, on the time
 * handed to the lookup.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "baseline/baseline_store.hpp"
#include "capture/analysis/component_adapters.hpp"
#include "capture/analysis/packet_analysis.hpp"
#include "capture/analysis/threat_match.hpp"
#include "capture/analysis_fixture.hpp"
#include "decoy/decoy_store.hpp"
#include "fakes/fake_platform.hpp"
#include "support/frames.hpp"

namespace corvantide::capture::analysis {
namespace {

using namespace std::chrono_literals;

TEST(StoreBaselineLookup, AgeFromFirstSeenFreshnessFromLastSeen) {
    auto endpoints = std::make_unique<baseline::EndpointMap>();
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1741944601));
    const auto at = [&](std::chrono::hours back) {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(now - back);
    };
    // First seen 40 days and 5 hours ago counts as 40 whole days. Last seen about three days ago
    // gives a freshness of 0.95.
    endpoints->insert(baseline::baseline_key("curl", "203.0.113.5", 443, "TCP"),
                      baseline::BaselineEntry{std::nullopt, 3, at(40 * 24h + 5h), at(3 * 24h + 1h)});
    endpoints->insert(baseline::baseline_key("curl", "203.0.113.6", 443, "TCP"),
                      baseline::BaselineEntry{std::nullopt, 1, at(90 * 24h), at(70 * 24h)});
    auto store = std::make_shared<baseline::BaselineStore>(std::move(endpoints), nullptr,
                                                           std::make_unique<baseline::HashMap>(),
                                                           std::make_unique<baseline::HashMap>(), nullptr);
    StoreBaselineLookup lookup(store);

    const auto known = lookup.lookup("curl", "203.0.113.5", 443, "TCP", now);
    EXPECT_TRUE(known.known);
    EXPECT_EQ(known.age_days, 40);
    EXPECT_FLOAT_EQ(known.freshness, 0.95F);
    const auto stale = lookup.lookup("curl", "203.0.113.6", 443, "TCP", now);
    // After 70 unseen days the freshness is down to 0, not below it, and the endpoint still counts
    // as known.
    EXPECT_TRUE(stale.known);
    EXPECT_EQ(stale.freshness, 0.0F);
    // The protocol is part of the key, so the same endpoint over UDP gets the default answer.
    EXPECT_EQ(lookup.lookup("curl", "203.0.113.5", 443, "UDP", now), BaselineAnswer{});
}

TEST(StoreDecoySource, WalksTheStoreInOrder) {
    // Both decoys have the same address, so only the order of the walk decides which one is found.
    // The first one stored has to win.
    models::Decoy a{"a", models::DecoyKind::Host, "10.0.0.9", "first", {}};
    models::Decoy b{"b", models::DecoyKind::Host, "10.0.0.9", "second", {}};
    auto store = std::make_shared<decoy::DecoyStore>("unused.json", std::vector<models::Decoy>{a, b});
    StoreDecoySource source(store);
    auto hit = find_decoy_hit(source, "10.0.0.9", 1);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->id, "a");
}

TEST(AnalysisSink, ArpFindingsBecomeCriticalAlerts) {
    test::AnalysisFixture f;
    auto sockets = std::make_shared<test::FakeSocketTable>();
    PortMapper mapper(sockets, ProcessEventLookup{});
    AnalysisSink pipeline(f.ctx, std::make_shared<FlowTable>(), std::make_shared<AppTrafficMap>(), mapper, {});
    pipeline.on_arp(
        test::ethernet(0x0806, test::arp_packet(2, "02:00:00:00:00:aa", "10.0.0.1", "02:00:00:00:00:01", "10.0.0.2")));
    pipeline.on_arp(
        test::ethernet(0x0806, test::arp_packet(2, "02:00:00:00:00:bb", "10.0.0.1", "02:00:00:00:00:01", "10.0.0.2")));
    // ARP belongs to no socket, so the alert names the kernel with pid 0 and port 0. The disputed
    // address stands as both source and destination.
    const auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(
        events[0].data_json.find(
            R"("process":"kernel","command_line":"","pid":0,"src_ip":"10.0.0.1","dst_ip":"10.0.0.1","dst_port":0,"protocol":"ARP","category":"arp_spoofing","severity":"critical")"),
        std::string::npos)
        << events[0].data_json;
    EXPECT_EQ(f.notifier->sent.size(), 1u);
}

}  // namespace
}  // namespace corvantide::capture::analysis
