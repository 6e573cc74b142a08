// Capture on four workers, live on a veth pair: a SYN flood from many spoofed sources with a port
// scan from one more source hidden inside it. Every frame is analysed or counted as lost, and the
// scan is alerted once. Needs root.

#include <unistd.h>

#include <atomic>
#include <chrono>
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
#include "core/stop_signal.hpp"
#include "db/db_test_util.hpp"
#include "fakes/fake_platform.hpp"
#include "platform/linux/pcap_frame_source.hpp"
#include "signature/signature_store.hpp"
#include "support/async_run.hpp"
#include "support/frame_injector.hpp"
#include "support/frames.hpp"
#include "support/netns.hpp"
#include "support/wait.hpp"
#include "threat_intel/store.hpp"

namespace corvantide::capture {
namespace {

using namespace std::chrono_literals;
using test::VethNamespace;

// Capture runs on a thread of its own while this one sends frames from the peer end of the pair,
// waits until the counters account for them, stops the capture and only then reads the alerts from
// the database. Both skips come before any other setup, so a machine without root or without the
// namespace reports a skip and not a failure.
TEST(RootCaptureWorkers, ScanHiddenInASpoofedSynFloodIsAlertedOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    VethNamespace net("cq");
    if (!net.failure().empty()) GTEST_SKIP() << "capture workers test skipped: " << net.failure();

    constexpr std::size_t kWorkers = 4;
    constexpr std::size_t kFlood = 50'000;
    constexpr std::size_t kScanEvery = 2'500;  // 20 scan SYNs spread through the flood
    constexpr std::uint16_t kListening = 8443;
    const char* scanner = "198.51.100.77";

    db::testing::TestDb tdb;
    ASSERT_TRUE(tdb.run(tdb.db->init_schema()));
    CaptureContext ctx;
    ctx.db = tdb.db;
    ctx.signatures = std::make_shared<signature::SignatureStore>(tdb.db);
    ctx.events = core::Broadcast<models::WsEvent>::channel(16).first;
    ctx.flows = std::make_shared<FlowTable>();
    ctx.app_traffic = std::make_shared<AppTrafficMap>();
    ctx.iocs = std::make_shared<threat_intel::IocStore>();
    ctx.detectors = std::make_shared<detectors::DetectorState>(models::AnalysisLevel::Medium);
    ctx.open_tcp_ports = std::make_shared<analysis::OpenTcpPorts>();
    ctx.capture_counters = std::make_shared<CaptureCounters>();
    ctx.stop = std::make_shared<core::StopSignal>();
    auto processes = std::make_shared<test::FakeProcessList>();
    // Pid 4242 ties the two fakes together: the socket table below gives port 8443 to this pid, so
    // the flood is aimed at a port with a known listener. The scan's ports, 20 to 39, have no
    // entry in that table.
    processes->add(4242, "nginx", "/usr/sbin/nginx", {"nginx"});
    ctx.process_cache = std::make_shared<ProcessCache>(processes);
    ctx.pcap = std::make_shared<PcapRing>(tdb.dir.path().string());
    auto sockets = std::make_shared<test::FakeSocketTable>();
    sockets->add(platform::SocketProtocol::Tcp, kListening, 4242);

    // Atomic because the open callback sets it during the capture run while the test thread polls
    // it.
    std::atomic<bool> opened{false};
    RunCaptureOptions options;
    // With several workers the sources come from open_workers. The single-source callback returns
    // an error, so a run that took this path would get no frames and the waits below would fail.
    options.open = [&]() -> core::Result<std::unique_ptr<platform::FrameSource>> {
        return core::fail("the workers' sources are expected");
    };
    options.workers = kWorkers;
    options.open_workers = [&](std::size_t n) {
        // The same host address is given twice, here as a 32-bit number for the sources and
        // further down as a LocalAddrs set for run_capture; the two must agree.
        const std::vector<std::uint32_t> local{*platform::parse_ipv4(VethNamespace::kHostAddress)};
        auto sources = platform::linux_impl::open_live_capture_workers(net.host_interface(), n, local);
        opened = true;
        return sources;
    };
    options.sockets = sockets;
    options.processes = processes;
    options.connection_flush_period = 100ms;
    options.app_stats_period = 100ms;
    options.process_cache_period = 100ms;

    // The counter is global to the process and may already hold frames from earlier tests, so the
    // test works with the growth since this reading. It has to be taken before the capture thread
    // starts.
    const std::uint64_t analysed_before = analysis::ANALYZED_PACKET_COUNT.load();
    core::BlockingPool pool(4);
    auto local = std::make_shared<const LocalAddrs>(
        LocalAddrs{*platform::IpAddress::parse(VethNamespace::kHostAddress)});
    std::thread capture([&] { test::run_async(run_capture(pool, ctx, local, options)); });
    // A failed ASSERT returns from the test early, and destroying a std::thread that is still
    // joinable ends the process. This guard is declared after everything the thread uses by
    // reference, so it is destroyed first and joins while those objects still exist.
    struct Join {
        std::thread& t;
        core::StopSignal& stop;
        ~Join() {
            stop.request();
            if (t.joinable()) t.join();
        }
    } join{capture, *ctx.stop};
    ASSERT_TRUE(test::wait_until([&] { return opened.load(); }, 30s, 10ms));
    // Every worker's first reading of the socket table, before which it reads no frame.
    ASSERT_TRUE(test::wait_until([&] { return sockets->reads.load() >= static_cast<int>(kWorkers); }, 30s));

    const auto analysed = [&] { return analysis::ANALYZED_PACKET_COUNT.load() - analysed_before; };
    const auto lost = [&] {
        return ctx.capture_counters->kernel_dropped.load() + ctx.capture_counters->agent_dropped.load();
    };
    // The flood goes in stretches of 5,000 frames, each sent once the one before was analysed: the
    // kernel's buffers hold a stretch however slowly a loaded machine or a sanitizer build analyses.
    constexpr std::size_t kStretch = 5'000;
    // 50,000 flood frames plus 50,000 / 2,500 = 20 scan frames make 50,020, sent as ten stretches
    // of 5,000 and a last one of 20.
    const std::size_t total = kFlood + kFlood / kScanEvery;
    std::size_t sent = 0;
    ASSERT_TRUE(net.run_inside([&] {
        test::FrameInjector wire(net.peer_interface());
        ASSERT_TRUE(wire.failure().empty()) << wire.failure();
        const auto frame = [&](std::size_t k) {
            // A slot is 2,500 flood frames and one scan frame in its middle. The scan frames are k
            // = 1250, 3751, 6252 and so on, and k / slot runs from 0 to 19, so the scanner tries
            // ports 20 to 39 once each.
            const std::size_t slot = kScanEvery + 1;
            // To a hardware address nobody has: captured, then dropped by this host's IP layer.
            if (k % slot == slot / 2) {
                const auto port = static_cast<std::uint16_t>(20 + k / slot);
                return test::ethernet(
                    0x0800,
                    test::ipv4_packet(scanner, VethNamespace::kHostAddress, 6, test::tcp_segment(40000, port, 0x02)),
                    "02:00:00:00:00:01", "02:00:00:00:00:03");
            }
            const auto n = static_cast<std::uint32_t>(k + 1);
            return test::ethernet(
                0x0800,
                test::ipv4_packet(fmt::format("11.{}.{}.{}", n >> 16, (n >> 8) & 255, n & 255),
                                  VethNamespace::kHostAddress, 6,
                                  test::tcp_segment(static_cast<std::uint16_t>(1024 + k % 60000), kListening, 0x02)),
                "02:00:00:00:00:01", "02:00:00:00:00:03");
        };
        for (std::size_t from = 0; from < total; from += kStretch) {
            const std::size_t n = std::min(kStretch, total - from);
            // The injector numbers the frames of each call from 0, so the stretch's start is added
            // to keep k unique over the whole flood.
            sent += wire.send(n, 25'000, [&](std::size_t k) { return frame(from + k); });
            ASSERT_TRUE(test::wait_until([&] { return analysed() + lost() >= sent; }, 120s, 10ms))
                << analysed() << " of " << sent << " analysed, " << lost() << " lost";
        }
    }));
    // An ASSERT inside the lambda leaves only the lambda, so the count is checked again here, in
    // the test body.
    EXPECT_TRUE(test::wait_until([&] { return analysed() + lost() >= sent; }, 120s, 10ms))
        << analysed() << " of " << sent << " analysed, " << lost() << " lost";
    EXPECT_EQ(lost(), 0u) << "the kernel's buffers hold a stretch of the flood";
    // The run has to be over before the tables are read, so that no alert is still being written.
    // The guard then finds nothing left to join.
    ctx.stop->request();
    capture.join();

    const auto rows = tdb.rows(fmt::format(
        "SELECT COUNT(*), MIN(threat_name) FROM threat_alerts WHERE category = 'port_scan' AND src_ip = '{}'",
        scanner));
    // An aggregate without GROUP BY yields one row even when nothing matches, so a missing alert
    // shows up as a count of 0 and not as an empty result.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(db::testing::integer(rows[0][0]), 1) << "the scan inside the flood is alerted, once";
    const auto floods = tdb.rows("SELECT COUNT(*) FROM threat_alerts WHERE category = 'flood'");
    EXPECT_EQ(db::testing::integer(floods[0][0]), 0) << "one SYN per spoofed source is no flood";
    EXPECT_GE(ctx.capture_counters->frames_read.load(), sent) << "the four workers' reads add up";
}

}  // namespace
}  // namespace corvantide::capture
