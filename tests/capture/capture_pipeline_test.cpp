/*
 * Plays four synthetic frames through run_capture_loop with a CapturePipeline as the sink and
 * checks that each reaches the handler for its type. Results show up in the hook counters, the
 * alert list and the shared traffic map.
 */
#include "capture/capture_pipeline.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_frame_source.hpp"
#include "fakes/fake_platform.hpp"
#include "support/frames.hpp"

namespace corvantide::capture {
namespace {

using namespace std::chrono_literals;

// Frames from the source reach the right handler: analysis, IPv6 aggregate, ARP alert.
TEST(CapturePipeline, FramesReachTheirHandlers) {
    test::ManualClock clock;
    auto sockets = std::make_shared<test::FakeSocketTable>();
    PortMapper mapper(sockets, [](std::uint32_t) { return std::nullopt; }, nullptr, clock.fn());
    ProcessCache cache(nullptr);
    AppTrafficMap traffic;
    ArpSpoofingCheck arp;
    int analysed = 0, matched = 0;
    std::vector<std::string> alerts;
    // 20 bytes is the shortest IPv4 header, so anything shorter handed to this hook would leave
    // the count at zero.
    CaptureHooks hooks{[&](std::span<const std::uint8_t> p) { analysed += p.size() >= 20; },
                       [&](auto&&...) { ++matched; },
                       [&](const ArpSpoofFinding& f) { alerts.push_back(f.message); }};
    // The address given here is the source of the IPv6 frame, which makes that frame outbound.
    CapturePipeline pipeline({*platform::IpAddress::parse("2001:db8::10")}, mapper, cache, traffic, arp, hooks, clock.fn());

    auto source = std::make_unique<test::FakeFrameSource>();
    source->frame(test::tcp_frame("10.0.0.1", 1, "10.0.0.2", 2, 0x02));
    source->frame(test::ethernet(0x86DD, test::ipv6_packet("2001:db8::10", "2001:db8::99", 17, test::udp_segment(5000, 53))));
    source->frame(test::ethernet(0x0806, test::arp_packet(2, "aa:aa:aa:aa:aa:aa", "10.0.0.5", "00:00:00:00:00:00", "10.0.0.1")));
    source->frame(test::ethernet(0x0806, test::arp_packet(2, "bb:bb:bb:bb:bb:bb", "10.0.0.5", "00:00:00:00:00:00", "10.0.0.1")));
    PcapRing ring("/nonexistent");
    // The opener gives ownership of this pointer away, so it may be called only once.
    auto* raw = source.release();
    run_capture_loop([raw] { return core::Result<std::unique_ptr<platform::FrameSource>>(std::unique_ptr<platform::FrameSource>(raw)); },
                     ring, mapper, pipeline);

    EXPECT_EQ(analysed, 1);
    EXPECT_EQ(matched, 1);
    // No socket owns port 5000, hence "unknown". The 8 bytes are the UDP header alone, without the
    // IPv6 header.
    EXPECT_EQ(traffic.get("unknown")->bytes_sent, 8u);
    // The first ARP frame only records the MAC; the second contradicts it.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "ARP spoofing suspect: 10.0.0.5 changed MAC from aa:aa:aa:aa:aa:aa to bb:bb:bb:bb:bb:bb");
}

}  // namespace
}  // namespace corvantide::capture
