// A spoofed SYN flood, captured live on a veth pair, past the flow table's bound: the table never
// holds more than the bound, no flow is lost (every one reaches `connections`), the process stays
// far below 400 MB, and the memory the flood took goes back once the flush has emptied the table.
// A smaller bound than the agent's stands in for it so the test stays short. Needs root.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture/analysis/packet_context.hpp"
#include "capture/capture_service.hpp"
#include "capture/detectors/detector_state.hpp"
#include "capture/pcap_buffer.hpp"
#include "core/blocking_pool.hpp"
#include "core/broadcast.hpp"
#include "db/db_test_util.hpp"
#include "fakes/fake_platform.hpp"
#include "platform/linux/pcap_frame_source.hpp"
#include "signature/signature_store.hpp"
#include "support/async_run.hpp"
#include "support/heap.hpp"
#include "support/frame_injector.hpp"
#include "support/frames.hpp"
#include "support/netns.hpp"
#include "support/wait.hpp"
#include "threat_intel/store.hpp"

namespace corvantide::capture {
namespace {

using namespace std::chrono_literals;
using test::VethNamespace;

std::size_t rss_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// The live source, kept reachable so the test can end the capture.
struct SharedSource : platform::FrameSource {
    explicit SharedSource(std::shared_ptr<platform::FrameSource> s) : inner(std::move(s)) {}
    int link_type() const override { return inner->link_type(); }
    platform::FrameRead next() override { return inner->next(); }
    void interrupt() override { inner->interrupt(); }
    std::uint64_t kernel_drops() override { return inner->kernel_drops(); }
    std::shared_ptr<platform::FrameSource> inner;
};

TEST(RootFlowBound, SpoofedSynFloodPastTheBoundKeepsMemoryBoundedAndLosesNoFlow) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    VethNamespace net("cf");
    if (!net.failure().empty()) GTEST_SKIP() << "flow bound test skipped: " << net.failure();

    constexpr std::size_t kBound = 25'000;
    // Every frame a new flow: sent in rounds until this many were analysed, 60 % past the bound.
    constexpr std::size_t kFlood = 40'000;
    constexpr std::size_t kRound = 10'000;
    constexpr std::size_t kMostFrames = 120'000;
    constexpr std::uint16_t kListening = 8443;

    db::testing::TestDb tdb;
    ASSERT_TRUE(tdb.run(tdb.db->init_schema()));
    // The page cache, large by design, would keep most of the rows written below and hide what the
    // flush gives back.
    tdb.exec("PRAGMA cache_size = -1024;");
    CaptureContext ctx;
    ctx.db = tdb.db;
    ctx.signatures = std::make_shared<signature::SignatureStore>(tdb.db);
    // No live-feed client: events are not even built.
    ctx.events = core::Broadcast<models::WsEvent>::channel(16).first;
    ctx.flows = std::make_shared<FlowTable>(kBound);
    ctx.app_traffic = std::make_shared<AppTrafficMap>();
    ctx.iocs = std::make_shared<threat_intel::IocStore>();
    ctx.detectors = std::make_shared<detectors::DetectorState>(models::AnalysisLevel::Medium);
    ctx.open_tcp_ports = std::make_shared<analysis::OpenTcpPorts>();
    ctx.capture_counters = std::make_shared<CaptureCounters>();
    auto processes = std::make_shared<test::FakeProcessList>();
    processes->add(4242, "nginx", "/usr/sbin/nginx", {"nginx"});
    ctx.process_cache = std::make_shared<ProcessCache>(processes);
    ctx.pcap = std::make_shared<PcapRing>(tdb.dir.path().string());
    auto sockets = std::make_shared<test::FakeSocketTable>();
    sockets->add(platform::SocketProtocol::Tcp, kListening, 4242);

    // The flush's clock: moved an hour on once the flood is over, so every flow has been idle long
    // enough to expire and the pending batch is due.
    std::atomic<int> hours{0};
    const auto base = std::chrono::steady_clock::now();
    std::shared_ptr<platform::FrameSource> live;
    std::atomic<bool> opened{false};
    RunCaptureOptions options;
    options.open = [&]() -> core::Result<std::unique_ptr<platform::FrameSource>> {
        auto src = platform::linux_impl::open_live_capture(net.host_interface());
        if (!src) return std::unexpected(src.error());
        live = std::move(*src);
        opened = true;
        return std::make_unique<SharedSource>(live);
    };
    options.sockets = sockets;
    options.processes = processes;
    options.connection_flush_period = 100ms;
    // Once capture has ended, each job ends at its next tick.
    options.app_stats_period = 100ms;
    options.process_cache_period = 100ms;
    options.stop_after_capture = true;
    options.monotonic = [&] { return base + std::chrono::hours(hours.load()); };

    const std::size_t rss_before = rss_bytes();
    const std::size_t heap_before = test::heap_in_use();
    const std::uint64_t analysed_before = analysis::ANALYZED_PACKET_COUNT.load();
    core::BlockingPool pool(4);
    auto local = std::make_shared<const LocalAddrs>(
        LocalAddrs{*platform::IpAddress::parse(VethNamespace::kHostAddress)});
    std::thread capture([&] { test::run_async(run_capture(pool, ctx, local, options)); });
    struct Join {
        std::thread& t;
        std::shared_ptr<platform::FrameSource>& source;
        ~Join() {
            if (source) source->interrupt();
            if (t.joinable()) t.join();
        }
    } join{capture, live};
    ASSERT_TRUE(test::wait_until([&] { return opened.load(); }, 30s, 10ms));

    // Watches the table and the process while the flood runs.
    std::atomic<bool> flooding{true};
    std::size_t most_flows = 0, most_rss = rss_before, most_heap = heap_before;
    std::thread watch([&] {
        // Samples every 5 ms until the flood is over; the deadline only stops a watcher left behind.
        test::wait_until(
            [&] {
                most_flows = std::max(most_flows, ctx.flows->size());
                most_rss = std::max(most_rss, rss_bytes());
                most_heap = std::max(most_heap, test::heap_in_use());
                return !flooding;
            },
            30min, 5ms);
    });
    // Every frame is analysed or counted as lost by the kernel. A loaded (sanitized) build may lose
    // many, so the flood goes on in rounds until the flows analysed are well past the bound.
    const auto analysed = [&] { return analysis::ANALYZED_PACKET_COUNT.load() - analysed_before; };
    const auto lost = [&] { return ctx.capture_counters->kernel_dropped.load(); };
    std::size_t sent = 0;
    bool accounted = true;
    const bool entered = net.run_inside([&] {
        test::FrameInjector wire(net.peer_interface());
        if (!wire.failure().empty()) return;
        while (accounted && analysed() < kFlood && sent < kMostFrames) {
            const std::size_t first = sent;
            sent += wire.send(kRound, 25'000, [&](std::size_t k) {
                const auto i = first + k;
                const auto n = static_cast<std::uint32_t>(i + 1);
                // Addressed to a hardware address nobody has: captured, then dropped by this host's IP
                // layer, so no answer to a spoofed address ever leaves by the default route.
                const auto segment = test::tcp_segment(static_cast<std::uint16_t>(1024 + i % 60000), kListening, 0x02);
                return test::ethernet(0x0800,
                                      test::ipv4_packet(fmt::format("11.{}.{}.{}", n >> 16, (n >> 8) & 255, n & 255),
                                                        VethNamespace::kHostAddress, 6, segment),
                                      "02:00:00:00:00:01", "02:00:00:00:00:03");
            });
            accounted = test::wait_until([&] { return analysed() + lost() >= sent; }, 60s, 10ms);
        }
    });
    flooding = false;
    watch.join();
    ASSERT_TRUE(entered);
    ASSERT_TRUE(accounted) << analysed() << " of " << sent << " analysed, " << lost() << " lost";
    const std::uint64_t flows_seen = analysed();
    ASSERT_GE(flows_seen, kFlood) << sent << " sent, " << lost() << " lost by the kernel";

    EXPECT_LE(most_flows, kBound + 1) << "one flow is added before the eviction it sets off;"
                                      << "the table went past its bound";
    EXPECT_LE(ctx.flows->size(), kBound);
    EXPECT_LT(most_heap - heap_before, 400u << 20) << "the flood took " << ((most_heap - heap_before) >> 20) << " MB";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(most_rss, 400u << 20) << "peak RSS " << (most_rss >> 20) << " MB";
#endif

    // The flood is over: every flow goes idle, the capture ends, the last flush cycle empties the table.
    hours = 1;
    live->interrupt();
    capture.join();
    EXPECT_EQ(ctx.flows->size(), 0u);
    const auto rows = tdb.rows("SELECT COUNT(*), COUNT(DISTINCT src_ip) FROM connections");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(db::testing::integer(rows[0][0]), static_cast<std::int64_t>(flows_seen))
        << "flows ended at the bound are written like expired ones; " << ctx.flows->ended_dropped()
        << " ended flows dropped before the flush took them";
    EXPECT_EQ(db::testing::integer(rows[0][1]), static_cast<std::int64_t>(flows_seen));

    // What the table took is given back; the detectors keep their own per-source memories.
    const std::size_t rss_after = rss_bytes(), heap_after = test::heap_in_use();
    RecordProperty("heap_mb", fmt::format("{} before, {} at the peak, {} after", heap_before >> 20, most_heap >> 20,
                                          heap_after >> 20));
    RecordProperty("rss_mb", fmt::format("{} before, {} at the peak, {} after", rss_before >> 20, most_rss >> 20,
                                         rss_after >> 20));
    // A held flow costs the table about 100 bytes (record, key, its share of the table's slack).
    EXPECT_GT(most_heap - heap_after, kBound * 100)
        << "heap: " << (heap_before >> 20) << " MB before, " << (most_heap >> 20) << " MB at the peak, "
        << (heap_after >> 20) << " MB after the flush";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(rss_after + kBound * 100, most_rss)
        << "memory not given back: " << (rss_before >> 20) << " MB before, " << (most_rss >> 20) << " MB at the peak, "
        << (rss_after >> 20) << " MB after the flush";
#endif
}

}  // namespace
}  // namespace corvantide::capture
