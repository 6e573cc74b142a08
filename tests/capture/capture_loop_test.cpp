#include "capture/capture_loop.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_frame_source.hpp"
#include "platform/linux/pcap_frame_source.hpp"
#include "fakes/fake_platform.hpp"
#include "support/frames.hpp"
#include "support/paths.hpp"

namespace corvantide::capture {
namespace {

using namespace std::chrono_literals;

struct RecordingSink : PacketSink {
    void on_ipv4(std::span<const std::uint8_t> p) override { ipv4.emplace_back(p.begin(), p.end()); }
    void on_ipv6(std::span<const std::uint8_t> f) override { ipv6.emplace_back(f.begin(), f.end()); }
    void on_arp(std::span<const std::uint8_t> f) override { arp.emplace_back(f.begin(), f.end()); }
    std::vector<std::vector<std::uint8_t>> ipv4, ipv6, arp;
};

class CaptureLoopTest : public ::testing::Test {
protected:
    CaptureLoopTest()
        : sockets(std::make_shared<test::FakeSocketTable>()),
          mapper(
              sockets, [](std::uint32_t) { return std::nullopt; }, nullptr, clock.fn()),
          ring("/nonexistent", 5000) {}

    CaptureEnd run(CaptureCounters* counters = nullptr, const CaptureStopCheck& stop = {}) {
        auto* raw = source.release();
        return run_capture_loop(
            [raw] {
                return core::Result<std::unique_ptr<platform::FrameSource>>(
                    std::unique_ptr<platform::FrameSource>(raw));
            },
            ring, mapper, sink, {[this] { return wall; }, [this] { return steady; }}, counters, stop);
    }

    test::ManualClock clock;
    std::shared_ptr<test::FakeSocketTable> sockets;
    PortMapper mapper;
    PcapRing ring;
    RecordingSink sink;
    std::unique_ptr<test::FakeFrameSource> source = std::make_unique<test::FakeFrameSource>();
    std::chrono::system_clock::time_point wall{std::chrono::seconds(1700000000) + 250us};
    std::chrono::steady_clock::time_point steady{std::chrono::hours(1000)};
};

// 200 connections and then a stop at once on a loaded machine stored 117 of them: the stop was
// checked after every read and ended capture there, so the frames the kernel still held for the
// socket were never read. Now a stop reads on until a read finds nothing, within a limit for a link
// that keeps sending; a capture file, which holds nothing the system received, ends at once.
TEST_F(CaptureLoopTest, AStopReadsWhatTheSystemAlreadyHoldsToItsEnd) {
    struct Case {
        const char* name;
        bool file;
        bool quiet_after_burst;  // a read time-out follows the burst
        std::size_t analysed;    // the lower bound; the limit's case may read up to 255 more
    } cases[] = {
        {"live: the burst, up to the read that found nothing", false, true, 200},
        {"live, a link that never goes quiet: up to the limit", false, false,
         static_cast<std::size_t>(kStopDrainLimit / 1ms)},
        {"a capture file: nothing more", true, true, 0},
    };
    for (const auto& c : cases) {
        sink = RecordingSink{};
        source = std::make_unique<test::FakeFrameSource>();
        source->file = c.file;
        const std::size_t burst = c.quiet_after_burst ? 200 : 10000;
        for (std::size_t i = 0; i < burst; ++i)
            source->frame(test::tcp_frame("198.18.0.2", static_cast<std::uint16_t>(20000 + i), "198.18.0.1", 80, 0x02));
        if (c.quiet_after_burst) {
            source->timeout();
            // What comes after the ring was found empty is after the stop.
            source->frame(test::tcp_frame("198.18.0.2", 1, "198.18.0.1", 80, 0x02));
        }
        // Each read takes a millisecond of the test's monotonic clock.
        source->before_read = [this](int) { steady += 1ms; };
        // The stop came before the first read.
        EXPECT_EQ(run(nullptr, [] { return true; }), CaptureEnd::Finished) << c.name;
        EXPECT_GE(sink.ipv4.size(), c.analysed) << c.name;
        EXPECT_LT(sink.ipv4.size(), c.analysed + (c.quiet_after_burst ? 1 : 256)) << c.name;
    }
}

TEST_F(CaptureLoopTest, PublishesFramesReadAndTheSystemsDrops) {
    const auto ipv4 = test::tcp_frame("198.18.0.1", 1, "198.18.0.2", 2, 0x02);
    for (int i = 0; i < 1500; ++i) source->frame(ipv4);
    source->timeout();
    source->frame(ipv4);
    auto* fake = source.get();
    // The drops grow while frames are read; every publication reads the latest count.
    fake->before_read = [fake](int reads) { fake->drops = static_cast<std::uint64_t>(reads) * 2; };
    CaptureCounters counters;
    EXPECT_EQ(run(&counters), CaptureEnd::Finished);
    EXPECT_EQ(counters.frames_read.load(), 1501u);
    EXPECT_EQ(counters.kernel_dropped.load(), 1502u * 2) << "the end publishes too";
    EXPECT_EQ(counters.agent_dropped.load(), 0u);
}

// Reading the system's drop counters walks its interface statistics: an idle worker woke on every
// read time-out to do it, a tenth of a percent of a core each. Only time-outs that follow frames
// read since the last reading ask for them.
TEST_F(CaptureLoopTest, AQuietLinkReadsTheDropCountsOnceAfterItsLastFrames) {
    struct CountingSource : test::FakeFrameSource {
        std::uint64_t kernel_drops() override {
            ++*asked;
            return drops;
        }
        int* asked = nullptr;
    };
    const auto ipv4 = test::tcp_frame("198.18.0.1", 1, "198.18.0.2", 2, 0x02);
    int asked = 0;
    auto counting = std::make_unique<CountingSource>();
    counting->asked = &asked;
    for (int i = 0; i < 50; ++i) counting->timeout();
    counting->frame(ipv4);
    counting->frame(ipv4);
    for (int i = 0; i < 50; ++i) counting->timeout();
    counting->drops = 4;
    source = std::move(counting);
    CaptureCounters counters;
    EXPECT_EQ(run(&counters), CaptureEnd::Finished);
    EXPECT_EQ(asked, 2) << "once after the two frames, once at the end";
    EXPECT_EQ(counters.frames_read.load(), 2u);
    EXPECT_EQ(counters.kernel_dropped.load(), 4u);
}

TEST(DropReport, ReportsOnlyPeriodsThatLostFrames) {
    struct Step {
        std::uint64_t kernel, agent;
        std::optional<std::uint64_t> total, kernel_delta, agent_delta;
    };
    const std::vector<Step> steps = {
        {0, 0, {}, {}, {}},
        {10, 0, 10, 10, 0},
        {10, 0, {}, {}, {}},
        {12, 5, 7, 2, 5},
        // A count that starts again from a smaller value is a fresh start, not a wrap to 2^64.
        {3, 5, 3, 3, 0},
    };
    CaptureCounters counters;
    DropReport report;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        counters.kernel_dropped = steps[i].kernel;
        counters.agent_dropped = steps[i].agent;
        const auto period = report.tick(counters);
        ASSERT_EQ(period.has_value(), steps[i].total.has_value()) << i;
        if (!period) continue;
        EXPECT_EQ(period->total, *steps[i].total) << i;
        EXPECT_EQ(period->kernel, *steps[i].kernel_delta) << i;
        EXPECT_EQ(period->agent, *steps[i].agent_delta) << i;
    }
}

TEST_F(CaptureLoopTest, EveryFrameIsStoredAndOnlyKnownTypesDispatched) {
    const auto ipv4 = test::tcp_frame("10.0.0.1", 1, "10.0.0.2", 2, 0x02);
    auto short_ipv4 = test::ethernet(0x0800, test::Frame(19, 0x45));
    const auto ipv6 = test::ethernet(0x86DD, test::ipv6_packet("::1", "::2", 17, {}));
    auto short_ipv6 = test::ethernet(0x86DD, test::Frame(39, 0x60));
    const auto arp = test::ethernet(
        0x0806, test::arp_packet(1, "aa:aa:aa:aa:aa:aa", "10.0.0.5", "00:00:00:00:00:00", "10.0.0.1"));
    auto arp41 = arp;
    arp41.resize(41);
    const auto vlan = test::ethernet(0x8100, test::Frame(60, 0));
    for (const auto& f :
         {ipv4, short_ipv4, ipv6, short_ipv6, arp, arp41, vlan, test::Frame(13, 1), test::Frame(1000, 2)})
        source->frame(f);

    EXPECT_EQ(run(), CaptureEnd::Finished);
    EXPECT_EQ(ring.count(), 9u);
    ASSERT_EQ(sink.ipv4.size(), 1u);
    EXPECT_EQ(sink.ipv4[0], test::Frame(ipv4.begin() + 14, ipv4.end()));
    ASSERT_EQ(sink.ipv6.size(), 1u);
    EXPECT_EQ(sink.ipv6[0], ipv6);
    EXPECT_EQ(sink.arp.size(), 1u);

    const auto frames = ring.snapshot();
    EXPECT_EQ(frames[7].caplen, 13u);
    EXPECT_EQ(frames[7].origlen, 13u);
    EXPECT_EQ(frames[8].caplen, 256u);
    EXPECT_EQ(frames[8].origlen, 1000u);
    EXPECT_EQ(frames[0].ts_sec, 1700000000u);
    EXPECT_EQ(frames[0].ts_usec, 250u);
}

TEST_F(CaptureLoopTest, PortMapRefreshEveryTwoSecondsOfFrames) {
    // Reads: frame at +0 s, +1 s, a 13-byte frame at +2 s (no freshness test), then +2 s and +3 s.
    const std::vector<std::chrono::seconds> at = {0s, 1s, 2s, 2s, 3s};
    source->before_read = [&, start = clock.now.load()](int i) {
        if (i < static_cast<int>(at.size())) clock.now = start + at[static_cast<std::size_t>(i)];
    };
    // The frames' port has an owner, so only the cadence asks for refreshes.
    sockets->add(platform::SocketProtocol::Udp, 1, 7);
    const auto frame = test::udp_frame("10.0.0.1", 1, "10.0.0.2", 2);
    source->frame(frame);
    source->frame(frame);
    source->frame(test::Frame(13, 0));
    source->frame(frame);
    source->frame(frame);

    run();
    // One refresh at start, none for +0 s, +1 s or the short frame, one at +2 s, none at +3 s.
    EXPECT_EQ(sockets->reads, 2);
}

TEST_F(CaptureLoopTest, TimeoutsAreToleratedAndAReadErrorEndsCapture) {
    const auto frame = test::udp_frame("10.0.0.1", 1, "10.0.0.2", 2);
    source->frame(frame);
    source->timeout();
    source->frame(frame);
    source->error("The interface went down");
    source->frame(frame);
    EXPECT_EQ(run(), CaptureEnd::ReadFailed);
    EXPECT_EQ(ring.count(), 2u) << "no frame is stored after the failed read";
}

TEST_F(CaptureLoopTest, NonEthernetOrUnopenableChannelEndsAtOnce) {
    source->link = 113;  // Linux cooked capture, as the "any" device gives
    source->frame(test::Frame(60, 0));
    EXPECT_EQ(run(), CaptureEnd::OpenFailed);
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(sockets->reads, 0);

    EXPECT_EQ(
        run_capture_loop([] { return core::Result<std::unique_ptr<platform::FrameSource>>(core::fail("no device")); },
                         ring, mapper, sink),
        CaptureEnd::OpenFailed);
}

TEST_F(CaptureLoopTest, ClockBefore1970StampsZero) {
    wall = std::chrono::system_clock::time_point(-5s);
    source->frame(test::Frame(20, 0));
    run();
    EXPECT_EQ(ring.snapshot()[0].ts_sec, 0u);
    EXPECT_EQ(ring.snapshot()[0].ts_usec, 0u);
}

}  // namespace
}  // namespace corvantide::capture

namespace corvantide::capture {
namespace {

// A capture file replays through the same loop as a live interface, and its end ends the loop.
TEST(CaptureLoopReplay, FileSourceThroughTheLoop) {
    test::TempDir tmp;
    auto dir = prepare_dump_directory(tmp.path());
    ASSERT_TRUE(dir);
    PcapRing recorder(dir->string());
    const std::vector<test::Frame> frames = {
        test::tcp_frame("192.168.1.10", 50000, "8.8.8.8", 443, 0x02),
        test::udp_frame("192.168.1.10", 5353, "224.0.0.251", 5353, test::bytes("query")),
        test::ethernet(0x0806,
                       test::arp_packet(1, "aa:aa:aa:aa:aa:aa", "192.168.1.1", "00:00:00:00:00:00", "192.168.1.10")),
        test::ethernet(0x86DD, test::ipv6_packet("fe80::1", "ff02::1", 58, test::Frame(8, 0))),
        test::Frame(10, 0),
    };
    for (const auto& f : frames) recorder.insert(f, 1700000000, 0);
    const auto path = recorder.save_to_file("replay");
    ASSERT_TRUE(path);

    auto sockets = std::make_shared<test::FakeSocketTable>();
    PortMapper mapper(sockets, [](std::uint32_t) { return std::nullopt; });
    PcapRing ring("/nonexistent");
    RecordingSink sink;
    const auto end = run_capture_loop([&] { return platform::linux_impl::open_capture_file(*path); }, ring, mapper,
                                      sink);
    EXPECT_EQ(end, CaptureEnd::Finished);
    EXPECT_EQ(ring.count(), frames.size());
    EXPECT_EQ(sink.ipv4.size(), 2u);
    EXPECT_EQ(sink.arp.size(), 1u);
    EXPECT_EQ(sink.ipv6.size(), 1u);
}

}  // namespace
}  // namespace corvantide::capture
