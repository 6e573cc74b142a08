// Small captures built here, written as pcap files, read back by libpcap and run through the real
// capture loop and analysis into a temporary database: each must leave exactly its alerts.

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture/analysis/component_adapters.hpp"
#include "capture/analysis/packet_analysis.hpp"
#include "capture/analysis_fixture.hpp"
#include "db/db_test_util.hpp"
#include "db/sampling.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/http_server.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "notification/notification_manager.hpp"
#include "support/analysis_replay.hpp"
#include "support/frames.hpp"
#include "support/pcap_file.hpp"
#include "threat_intel/store.hpp"

namespace corvantide::capture::analysis {
namespace {

using test::Frame;
using namespace std::chrono_literals;

using Stamped = test::StampedFrame;

// Replays `frames` from a capture file through the capture loop and the analysis into `f`'s
// context, writing to `tdb`'s database, whose runtime runs beside the loop until the replay ends.
CaptureEnd replay_into(db::testing::TestDb& tdb, test::AnalysisFixture& f, const std::vector<Stamped>& frames) {
    // The outlets and the indicator store are set before the loop starts, since the analysis
    // reaches the database through this context. The executor belongs to tdb.io, so work posted to
    // it runs on the thread started below. The indicator store is empty, so no listed address can
    // add an alert.
    f.ctx->outlets.db = tdb.db;
    f.ctx->outlets.executor = tdb.io.get_executor();
    f.ctx->intel.iocs = std::make_shared<threat_intel::IocStore>();
    const auto file = f.dir.path() / "replay.input";
    test::write_pcap_file(file, frames);

    PortMapper mapper(std::make_shared<test::FakeSocketTable>(), ProcessEventLookup{});
    // An io_context that has run out of work stays stopped, and run() would then return at once.
    // Callers have already used tdb for the schema, so that state is cleared first; the guard then
    // keeps run() waiting while the queue is empty.
    tdb.io.restart();
    auto guard = boost::asio::make_work_guard(tdb.io);
    std::thread runtime([&] { tdb.io.run(); });
    const CaptureEnd end = test::replay_capture(test::clocked_capture_file(file.string(), f.now, f.wall), f.ctx, mapper,
                                                LocalAddrs{*platform::IpAddress::parse("10.0.0.2")},
                                                std::make_shared<FlowTable>(), std::make_shared<AppTrafficMap>(),
                                                CaptureLoopClocks{[&] { return f.wall; }});
    // Dropping the guard does not stop the runtime: run() returns once the queued work is done.
    // After the join, pending inserts have finished and the caller can query the table. Without
    // the reset the join would never return.
    guard.reset();
    runtime.join();
    return end;
}

// Twenty bare SYNs (flag 0x02) from one source port to ports 1 to 20, stamped from 100 ms to 2 s.
std::vector<Stamped> port_scan() {
    std::vector<Stamped> out;
    for (std::uint16_t p = 1; p <= 20; ++p)
        out.push_back({p * 100ms, test::tcp_frame("198.51.100.7", 50000, "10.0.0.2", p, 0x02)});
    return out;
}

// 250 SYNs in 2.49 s from source ports 10000 to 10249, all to port 80. The single destination port
// keeps this from counting as a scan as well, so one row is expected.
std::vector<Stamped> syn_flood() {
    std::vector<Stamped> out;
    for (int i = 0; i < 250; ++i)
        out.push_back(
            {i * 10ms, test::tcp_frame("198.51.100.8", static_cast<std::uint16_t>(10000 + i), "10.0.0.2", 80, 0x02)});
    return out;
}

// Eight connection attempts exactly 30 s apart, from 0 to 210 s. The source port moves from 41000
// to 41007, so each is a new flow to the same host and port.
std::vector<Stamped> beaconing() {
    std::vector<Stamped> out;
    for (int i = 0; i < 8; ++i)
        out.push_back({std::chrono::seconds(30 * i),
                       test::tcp_frame("10.0.0.2", static_cast<std::uint16_t>(41000 + i), "203.0.113.50", 8443, 0x02)});
    return out;
}

std::vector<Stamped> dga_stream() {
    std::vector<Stamped> out;
    const char* names[] = {"xkqjzvbwtmrplfhg.com", "qpwzlmxnrtkvbjhy.net", "zrtvmqkpwxjlbnhc.org"};
    int i = 0;
    for (const char* n : names)
        out.push_back(
            {std::chrono::seconds(i++), test::udp_frame("10.0.0.2", 53000, "203.0.113.53", 53, test::dns_query(n))});
    return out;
}

// The digit from i makes three distinct labels of 38 characters, within the 63 that DNS allows for
// one label.
std::vector<Stamped> dns_tunnel() {
    std::vector<Stamped> out;
    for (int i = 0; i < 3; ++i) {
        const std::string label = fmt::format("a9x3k2q8z7m1p4w6t5r0v{}b8n2j7h3g6f1d4s9", i);
        out.push_back({std::chrono::seconds(i), test::udp_frame("10.0.0.2", 53001, "203.0.113.53", 53,
                                                                test::dns_query(label + ".tunnel-c2.net"))});
    }
    return out;
}

// 900 segments of 60000 bytes carry 54,000,000 bytes out on one connection in about 45 s. A chunk
// plus its headers stays below the 65535 bytes an IPv4 packet can hold.
std::vector<Stamped> upload_burst() {
    std::vector<Stamped> out;
    const Frame chunk(60000, 0x5A);
    for (int i = 0; i < 900; ++i)
        out.push_back({i * 50ms, test::tcp_frame("10.0.0.2", 42000, "203.0.113.60", 443, 0x18, chunk)});
    return out;
}

std::vector<Stamped> arp_spoof() {
    return {{0s, test::ethernet(0x0806,
                                test::arp_packet(2, "02:00:00:00:00:aa", "10.0.0.1", "02:00:00:00:00:01", "10.0.0.2"))},
            {5s, test::ethernet(
                     0x0806, test::arp_packet(2, "02:00:00:00:00:bb", "10.0.0.1", "02:00:00:00:00:01", "10.0.0.2"))}};
}

// The same login goes out three times on one connection, yet one row is expected: the repeats must
// not add alerts.
std::vector<Stamped> mining_pool() {
    const Frame login = test::bytes(R"({"id":1,"method":"mining.subscribe","params":["xmrig/6.21"]})");
    std::vector<Stamped> out;
    for (int i = 0; i < 3; ++i)
        out.push_back({std::chrono::seconds(i), test::tcp_frame("10.0.0.2", 43000, "203.0.113.77", 3333, 0x18, login)});
    return out;
}

struct ReplayCase {
    const char* name;
    // A function pointer, so a case's frames are built when its test runs and not while the suite
    // is registered.
    std::vector<Stamped> (*frames)();
    // "category/severity" of every stored alert, sorted.
    std::vector<std::string> alerts;
};

class ReplayTest : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(ReplayTest, ExactlyTheExpectedAlertsLand) {
    const ReplayCase& c = GetParam();
    // The ratio is global and outlives the test, so the old value is kept and put back after the
    // replay.
    const auto saved_ratio = db::SAMPLING_RATIO.load();
    db::SAMPLING_RATIO.store(1);

    db::testing::TestDb tdb;
    tdb.run(tdb.db->init_schema());
    test::AnalysisFixture f;
    const CaptureEnd end = replay_into(tdb, f, c.frames());
    db::SAMPLING_RATIO.store(saved_ratio);
    EXPECT_EQ(end, CaptureEnd::Finished);

    std::vector<std::string> stored;
    // One capture dump is expected for each high or critical row and none for medium ones:
    // port_scan gives 1, dga 0, dns_tunnel 3.
    std::size_t dumps = 0;
    for (const auto& row : tdb.rows("SELECT category, severity FROM threat_alerts")) {
        stored.push_back(*row[0].as_text() + "/" + *row[1].as_text());
        if (*row[1].as_text() == "high" || *row[1].as_text() == "critical") ++dumps;
    }
    // The query asks for no order, and the expected lists are written sorted.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, c.alerts);
    EXPECT_EQ(f.pcap_files().size(), dumps);
}

INSTANTIATE_TEST_SUITE_P(
    Captures, ReplayTest,
    ::testing::Values(ReplayCase{"port_scan", port_scan, {"closed_port_probe/medium", "port_scan/high"}},
                      ReplayCase{"syn_flood", syn_flood, {"flood/critical"}},
                      ReplayCase{"beaconing", beaconing, {"beacon_c2/critical"}},
                      ReplayCase{"dga", dga_stream, {"dga_domain/medium", "dga_domain/medium", "dga_domain/medium"}},
                      ReplayCase{
                          "dns_tunnel", dns_tunnel, {"dns_tunneling/high", "dns_tunneling/high", "dns_tunneling/high"}},
                      ReplayCase{"upload_burst", upload_burst, {"exfiltration/high"}},
                      ReplayCase{"arp_spoof", arp_spoof, {"arp_spoofing/critical"}},
                      ReplayCase{"mining_pool", mining_pool, {"cryptomining/high"}}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvantide::capture::analysis

namespace corvantide::capture::analysis {
namespace {

// The replayed port scan through the real notification manager: its one high alert (the probe
// of a closed port is medium) reaches a loopback webhook as exactly one POST.
TEST(ReplayNotification, PortScanGivesExactlyOneWebhookPost) {
    const auto saved_ratio = db::SAMPLING_RATIO.load();
    db::SAMPLING_RATIO.store(1);
    test::FakeHttpServer hook;
    hook.set("/hook", test::FakeResponse::ok("{}"));
    models::NotificationConfig settings;
    settings.enabled = true;
    settings.webhook_url = hook.url("/hook");
    auto manager = notification::NotificationManager::create(settings);

    db::testing::TestDb tdb;
    tdb.run(tdb.db->init_schema());
    test::AnalysisFixture f;
    f.ctx->outlets.notifier = std::make_shared<ManagerNotifier>(manager);
    const CaptureEnd end = replay_into(tdb, f, port_scan());
    // Restored before the first ASSERT, which would leave the function early and carry the changed
    // ratio into later tests.
    db::SAMPLING_RATIO.store(saved_ratio);
    ASSERT_EQ(end, CaptureEnd::Finished);

    // replay_into joins the database runtime, not the notifier, so delivery may still be under way
    // here. Counting the posts before the manager is idle could miss one.
    ASSERT_TRUE(manager->wait_idle(30s));
    const auto posts = hook.requests_for("/hook");
    ASSERT_EQ(posts.size(), 1u);
    auto body = json::from_json<json::Value>(posts[0].body);
    ASSERT_TRUE(body) << posts[0].body;
    EXPECT_EQ(*body->find("severity")->as_string(), "high");
    EXPECT_EQ(*body->find("category")->as_string(), "port_scan");
    EXPECT_EQ(*body->find("src_ip")->as_string(), "198.51.100.7");
    EXPECT_TRUE(body->find("timestamp")->as_string()->ends_with("+00:00"));
}

}  // namespace
}  // namespace corvantide::capture::analysis
