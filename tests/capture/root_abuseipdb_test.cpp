// A port scan from one spoofed address, seen by real capture on a veth pair, costs one AbuseIPDB
// request however many of its packets come after the detection. The AbuseIPDB service is a fake on
// 127.0.0.1. Needs root; skipped otherwise.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include "capture/analysis/packet_context.hpp"
#include "capture/capture_service.hpp"
#include "capture/detectors/detector_state.hpp"
#include "core/blocking_pool.hpp"
#include "core/stop_signal.hpp"
#include "db/db_test_util.hpp"
#include "signature/signature_store.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/http_server.hpp"
#include "platform/linux/pcap_frame_source.hpp"
#include "support/async_run.hpp"
#include "support/frames.hpp"
#include "support/netns.hpp"
#include "support/wait.hpp"
#include "threat_intel/abuse_ipdb.hpp"
#include "threat_intel/store.hpp"

namespace corvantide::capture {
namespace {

using namespace std::chrono_literals;
using test::VethNamespace;

constexpr const char* kReportedScanner = "198.18.7.7";

// SYNs from the scanner to `count` ports of the host side, sent from inside the namespace.
bool send_scan(const VethNamespace& ns, std::uint16_t first_port, int count) {
    bool sent = false;
    ns.run_inside([&] {
        char err[PCAP_ERRBUF_SIZE];
        pcap_t* out = pcap_open_live(ns.peer_interface().c_str(), 65535, 0, 100, err);
        if (out == nullptr) return;
        sent = true;
        for (int i = 0; i < count; ++i) {
            const auto frame = test::tcp_frame(kReportedScanner, 40000, VethNamespace::kHostAddress,
                                               static_cast<std::uint16_t>(first_port + i), 0x02);
            if (pcap_inject(out, frame.data(), frame.size()) != static_cast<int>(frame.size())) sent = false;
        }
        pcap_close(out);
    });
    return sent;
}

TEST(RootAbuseIpDb, AScanOfOneAddressSendsOneRequest) {
    VethNamespace ns;
    if (!ns.failure().empty()) GTEST_SKIP() << "real capture test skipped: " << ns.failure();

    test::FakeHttpServer abuse;
    abuse.set("/api/v2/check",
              test::FakeResponse::ok(R"({"data":{"ipAddress":"198.18.7.7","abuseConfidenceScore":12}})"));
    core::BlockingPool pool(8);

    db::testing::TestDb tdb;
    ASSERT_TRUE(tdb.run(tdb.db->init_schema()));
    CaptureContext ctx;
    ctx.db = tdb.db;
    ctx.signatures = std::make_shared<signature::SignatureStore>(tdb.db);
    auto channel = core::Broadcast<models::WsEvent>::channel(64);
    ctx.events = channel.first;
    ctx.iocs = std::make_shared<threat_intel::IocStore>();
    ctx.detectors = std::make_shared<detectors::DetectorState>(models::AnalysisLevel::Medium);
    ctx.open_tcp_ports = std::make_shared<analysis::OpenTcpPorts>();
    ctx.abuse = std::make_shared<threat_intel::AbuseIpDbClient>(pool, std::string("test-key"), abuse.url("/api/v2"));
    ctx.capture_counters = std::make_shared<CaptureCounters>();
    ctx.stop = std::make_shared<core::StopSignal>();

    RunCaptureOptions options;
    options.open = [&] { return platform::linux_impl::open_live_capture(ns.host_interface()); };
    options.sockets = std::make_shared<test::FakeSocketTable>();
    options.processes = std::make_shared<test::FakeProcessList>();
    auto local = std::make_shared<const LocalAddrs>(
        LocalAddrs{*platform::IpAddress::parse(VethNamespace::kHostAddress)});

    std::atomic<bool> sent_all{false};
    std::atomic<bool> read_all{false};
    std::thread scanner([&] {
        // The capture channel opens after run_capture starts: the scan is repeated until it is
        // detected, which the first request shows.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::uint16_t port = 1000;
        while (abuse.count("/api/v2/check") == 0 && std::chrono::steady_clock::now() < deadline) {
            send_scan(ns, port, 40);
            port = static_cast<std::uint16_t>(port + 40);
            abuse.wait_for_count("/api/v2/check", 1, 500ms);
        }
        // Many more packets of the same scan once it has been detected, all read before the stop.
        // The loop publishes its frame count only every 1024 frames, so the analysed count is what shows them read.
        const auto before = analysis::ANALYZED_PACKET_COUNT.load();
        sent_all = send_scan(ns, port, 320);
        read_all = test::wait_until([&] { return analysis::ANALYZED_PACKET_COUNT.load() >= before + 320; },
                                    deadline - std::chrono::steady_clock::now(), 20ms);
        ctx.stop->request();
    });
    test::run_async(run_capture(pool, ctx, local, options));
    scanner.join();

    ASSERT_TRUE(sent_all);
    ASSERT_TRUE(read_all) << "capture did not read every frame of the scan before the deadline";
    const auto checks = abuse.requests_for("/api/v2/check");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].query, "ipAddress=198.18.7.7&maxAgeInDays=90");
    EXPECT_EQ(ctx.abuse->cached_score(kReportedScanner), 12);
}

}  // namespace
}  // namespace corvantide::capture
