/*
 * Runs the statistics tasks and whole capture runs against temporary databases, a broadcast
 * channel and fake sockets and processes, then reads back the rows and events they leave. The
 * flush tests drive one cycle at a time, so the traffic map, the stored row and the events can be
 * compared between cycles. The capture runs get their frames through options.open and end either
 * with the capture file or through the stop signal; their tables are read after run_capture has
 * returned. Where timestamps are compared, the test supplies the wall clock, so they match as
 * exact text.
 */
#include "capture/capture_service.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "capture/detectors/detector_state.hpp"
#include "capture/pcap_buffer.hpp"
#include "core/blocking_pool.hpp"
#include "core/stop_signal.hpp"
#include "db/db_test_util.hpp"
#include "db/switch_util.hpp"
#include "fakes/fake_frame_source.hpp"
#include "fakes/fake_platform.hpp"
#include "platform/linux/pcap_frame_source.hpp"
#include "signature/signature_store.hpp"
#include "support/async_run.hpp"
#include "support/event_drain.hpp"
#include "support/frames.hpp"
#include "support/pcap_file.hpp"
#include "support/wait.hpp"
#include "threat_intel/store.hpp"

namespace corvantide::capture {
namespace {

using db::testing::integer;
using db::testing::text;
using namespace std::chrono_literals;

// 2025-03-14T09:30:01Z
const std::chrono::system_clock::time_point kWall{std::chrono::seconds(1741944601)};

// Both ends of one event channel. The receiver exists from construction on, so nothing sent later
// is missed, and events wait in it until drain() takes them. The capacity has to cover what a test
// sends between two drains.
struct Channel {
    Channel() {
        auto [tx, rx] = core::Broadcast<models::WsEvent>::channel(4096);
        sender = std::move(tx);
        receiver.emplace(std::move(rx));
    }
    std::vector<test::DrainedEvent> drain() { return test::drain_events(*receiver); }
    models::EventSender sender;
    // Optional because the receiver only comes into being in the constructor's body.
    std::optional<core::Broadcast<models::WsEvent>::Receiver> receiver;
};

// The application-statistics flush, one cycle at a time, over a temporary database.
class AppStatsFlushTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(t.run(t.db->init_schema())); }

    // The flush shares the fixture's traffic map and remembers what it has already written, so a
    // test makes one and reuses it for all its cycles. The behaviour hook collects samples in the
    // fixture instead of updating signatures; it holds the fixture's pointer, so the flush must
    // not outlive the test.
    AppStatsFlush make_flush() {
        AppStatsFlushOptions options;
        options.wall = [] { return kWall; };
        options.update_behavior = [this](signature::BehaviorSample s) -> boost::asio::awaitable<void> {
            samples.push_back(std::move(s));
            co_return;
        };
        return AppStatsFlush(traffic, t.db, nullptr, events.sender, std::move(options));
    }

    void cycle(AppStatsFlush& flush) { test::run_async(flush.run_cycle()); }

    // Writes the switch to the database. A flush made earlier follows the change at its next
    // cycle, so tests can turn it while one is in use.
    void set_store_app_stats(bool on) {
        ASSERT_TRUE(t.run(db::testing::set_switch(*t.db, &models::StorageConfig::store_app_stats, on)));
    }

    // process_name -> (bytes_sent, packets_sent)
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> stored() {
        // Indexing the returned map with a process that has no row yields {0, 0}, so a missing row
        // shows up as zeros in a failed comparison.
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> out;
        for (const auto& r : t.rows("SELECT process_name, bytes_sent, packets_sent FROM app_stats"))
            out[text(r[0])] = {integer(r[1]), integer(r[2])};
        return out;
    }

    // Each call counts as one sent packet, and the bytes add to what the map already holds under
    // that name.
    void send(const std::string& name, std::uint64_t bytes, std::uint32_t pid = 100) {
        record_app_traffic(*traffic,
                           {.process_name = name,
                            .exe_path = "/usr/bin/" + name,
                            .pid = pid,
                            .sent_bytes = bytes,
                            .remote_addr = "8.8.8.8",
                            .remote_port = 443},
                           kWall);
    }

    db::testing::TestDb t;
    std::shared_ptr<AppTrafficMap> traffic = std::make_shared<AppTrafficMap>();
    Channel events;
    std::vector<signature::BehaviorSample> samples;
};

TEST_F(AppStatsFlushTest, FirstCycleWithoutTrafficSendsOnlyTheSummary) {
    auto flush = make_flush();
    cycle(flush);
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(samples.empty());
    const auto sent = events.drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, "AppStatsUpdate");
    // Compared as whole text, so the order of the fields and the form of the numbers, such as 0.0
    // for the risk, are part of the check.
    EXPECT_EQ(sent[0].data_json,
              R"({"process":"summary","command_line":"","bytes_sent":0,"bytes_recv":0,"risk_score":0.0,)"
              R"("timestamp":"2025-03-14T09:30:01Z"})");
}

TEST_F(AppStatsFlushTest, StoredTotalsFollowTheTrafficAcrossCycles) {
    auto flush = make_flush();
    send("aria2c", 1000);
    send("wget", 100);
    cycle(flush);
    send("aria2c", 500);
    send("wget", 150);
    cycle(flush);
    // The row is added to, so a cycle may hand over only what is new since the last write. After
    // the first cycle the row holds 1000; the map then says 1500 and the second cycle adds 500.
    // Adding the whole total again would give 1000 + 1500 = 2500.
    EXPECT_EQ(stored()["aria2c"], (std::pair<std::int64_t, std::int64_t>{1500, 2})) << "not 2500";
    EXPECT_EQ(stored()["wget"], (std::pair<std::int64_t, std::int64_t>{250, 2}));

    const auto sent = events.drain();
    ASSERT_EQ(sent.size(), 2u);
    // 1000 + 100 after the first cycle. The summary sums over all processes.
    EXPECT_NE(sent[0].data_json.find(R"("bytes_sent":1100,)"), std::string::npos) << sent[0].data_json;
    // 1500 + 250: unlike the amounts added to the rows, the event carries running totals.
    EXPECT_NE(sent[1].data_json.find(R"("bytes_sent":1750,)"), std::string::npos)
        << "totals since start: " << sent[1].data_json;
    EXPECT_EQ(samples.size(), 4u) << "one signature update per process per cycle";
}

TEST_F(AppStatsFlushTest, SwitchOffStoresNothingButKeepsSignaturesAndEvents) {
    auto flush = make_flush();
    set_store_app_stats(false);
    send("aria2c", 1000);
    cycle(flush);
    send("aria2c", 500);
    cycle(flush);
    EXPECT_TRUE(stored().empty());
    // One sample per cycle, although neither cycle stored a row.
    EXPECT_EQ(samples.size(), 2u);
    EXPECT_EQ(events.drain().size(), 2u);

    set_store_app_stats(true);
    cycle(flush);
    // Skipped cycles must not mark traffic as written. Nothing was stored before, so the whole
    // 1000 + 500 is still owed, and this cycle writes it without any new traffic.
    EXPECT_EQ(stored()["aria2c"].first, 1500) << "everything counted while the switch was off";
}

TEST_F(AppStatsFlushTest, FailedUpsertsAreCarriedIntoTheFirstOneThatSucceeds) {
    auto flush = make_flush();
    send("aria2c", 1000);
    cycle(flush);
    // Makes the upserts of the next two cycles fail, while the first cycle's 1000 bytes already
    // count as written.
    t.exec("DROP TABLE app_stats");
    send("aria2c", 200);
    cycle(flush);
    send("aria2c", 300);
    cycle(flush);
    EXPECT_EQ(samples.size(), 3u) << "the signature update follows a failed upsert";
    EXPECT_EQ(events.drain().size(), 3u);

    // The recreated table is empty, so the row has to be put back by hand: the flush adds only the
    // unwritten part to it.
    ASSERT_TRUE(t.run(t.db->init_schema()));
    t.exec(
        "INSERT INTO app_stats (process_name, exe_path, pid, bytes_sent, packets_sent, first_seen, last_seen) "
        "VALUES ('aria2c', '/usr/bin/aria2c', 100, 1000, 1, 'a', 'b')");  // the row as it stood before the failure
    // No traffic was sent since the failures. The 200 and 300 bytes still owed go onto the stored
    // 1000, and two packets onto the one already there.
    cycle(flush);
    EXPECT_EQ(stored()["aria2c"], (std::pair<std::int64_t, std::int64_t>{1500, 3}));
}

TEST_F(AppStatsFlushTest, RowAndSampleTakeTheAggregate) {
    auto flush = make_flush();
    // Aggregates are built by hand here because send() sets no entropy samples and only one port
    // and destination.
    AppTraffic quiet;
    quiet.process_name = "quiet";
    quiet.pid = 7;
    quiet.bytes_sent = 10;
    quiet.packets_sent = 1;
    quiet.first_seen = kWall;
    quiet.last_seen = kWall + 1500ms;
    // A copy, so both processes share the same counters and times and differ only in the fields
    // set below.
    AppTraffic noisy = quiet;
    noisy.process_name = "noisy";
    noisy.exe_path = "/usr/bin/noisy";
    noisy.entropy_samples = {0.2F, 0.4F};
    // The sum and count are kept beside the samples, and the stored average has to come out as 0.6
    // / 2 = 0.3.
    noisy.entropy_sum = 0.2F + 0.4F;
    noisy.entropy_count = 2;
    noisy.ports = {443, 53};
    noisy.unique_dests = {"1.1.1.1", "8.8.8.8", "9.9.9.9"};
    traffic->insert_if_absent("quiet", quiet);
    traffic->insert_if_absent("noisy", noisy);
    cycle(flush);

    std::map<std::string, double> entropy;
    for (const auto& r :
         t.rows("SELECT process_name, entropy_avg, unique_dests, first_seen, last_seen FROM app_stats")) {
        // A NULL average becomes -1.0, which keeps it apart from a stored 0.0. A process without
        // samples must store 0.0.
        entropy[text(r[0])] = r[1].as_real() ? *r[1].as_real() : -1.0;
        EXPECT_EQ(text(r[3]), "2025-03-14T09:30:01+00:00");
        // 1500 ms after the start. The fraction is written only when there is one: first_seen, on
        // a whole second, has none.
        EXPECT_EQ(text(r[4]), "2025-03-14T09:30:02.500+00:00");
        if (text(r[0]) == "noisy") {
            EXPECT_EQ(integer(r[2]), 3);
        }
    }
    EXPECT_EQ(entropy["quiet"], 0.0);
    // The samples are floats, so their average is not exactly 0.3 as a double.
    EXPECT_NEAR(entropy["noisy"], 0.3, 1e-6);

    ASSERT_EQ(samples.size(), 2u);
    // The samples are picked by name so that the check does not depend on the order in which the
    // flush visits the map.
    const auto& s = samples[0].app_name == "noisy" ? samples[0] : samples[1];
    EXPECT_EQ(s.exe_path, "/usr/bin/noisy");
    // Ports are compared as sets because their order in the sample is not part of the contract.
    EXPECT_EQ(std::set<std::uint16_t>(s.ports.begin(), s.ports.end()), (std::set<std::uint16_t>{53, 443}));
    EXPECT_EQ(s.entropy_samples, (std::vector<float>{0.2F, 0.4F}));
    EXPECT_EQ(s.unique_dests, 3u);
    EXPECT_EQ(s.bytes_sent, 10u);
    EXPECT_EQ(s.last_seen, kWall + 1500ms);
}

TEST(CaptureStatsTask, FirstTickOnlySetsTheStartingTotals) {
    auto traffic = std::make_shared<AppTrafficMap>();
    // Counted before the task started: part of the starting totals, never a rate.
    record_app_traffic(
        *traffic,
        {.process_name = "aria2c", .pid = 1, .sent_bytes = 5000, .remote_addr = "1.1.1.1", .remote_port = 443});
    Channel events;
    CaptureStatsOptions options;
    options.period = 1ms;
    options.max_ticks = 3;
    options.wall = [] { return kWall; };
    test::run_async(capture_stats_task(traffic, events.sender, options));
    const auto sent = events.drain();
    // Three ticks give two points: the first tick only takes the totals to measure from.
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& e : sent) {
        EXPECT_EQ(e.type, "history_point");
        // The 5000 bytes counted beforehand are in that first reading, so both later differences
        // are zero.
        EXPECT_EQ(e.data_json, R"({"up":0,"down":0,"ts":"2025-03-14T09:30:01Z"})");
    }
}

// A capture file whose end moves the test's monotonic clock an hour on, so that every flow is
// idle long enough to expire and the batch is due at the next flush.
class EndAdvancesClock final : public platform::FrameSource {
public:
    // Takes over the inner source but only refers to the hour counter, which therefore has to
    // outlive it.
    EndAdvancesClock(std::unique_ptr<platform::FrameSource> inner, std::atomic<int>& hours)
        : inner_(std::move(inner)), hours_(hours) {}
    int link_type() const override { return inner_->link_type(); }
    platform::FrameRead next() override {
        auto r = inner_->next();
        // The clock moves only once the last frame has been handed out, so all frames are seen at
        // the same monotonic time and none of the flows expires while the file is still being
        // read. The end itself is passed on unchanged.
        if (r.status == platform::FrameRead::Status::End) hours_.store(1);
        return r;
    }
    void interrupt() override { inner_->interrupt(); }

private:
    std::unique_ptr<platform::FrameSource> inner_;
    // Atomic because the clock callback may read it on another thread than the one reading frames.
    std::atomic<int>& hours_;
};

// Matches the remote peer in the frames below, so a single packet to that address is enough for an
// alert.
models::IocEntry c2_indicator() {
    models::IocEntry e;
    e.ip_or_cidr = "185.220.101.4";
    e.category = models::ThreatCategory::MalwareC2;
    e.severity = models::Severity::Critical;
    e.source = "feodo";
    e.threat_name = "Emotet C2";
    e.confidence = 95;
    return e;
}

// What every capture run below is given: the database, the signatures, the feed, the indicators
// (none unless the test adds some) and the detectors.
CaptureContext capture_context(const std::shared_ptr<db::Database>& db, const models::EventSender& events) {
    // The stop signal, the counters and the other shared parts not set here keep their defaults. A
    // test that wants to steer or inspect one assigns it before calling run_capture and keeps its
    // own pointer to it.
    CaptureContext ctx;
    ctx.db = db;
    ctx.signatures = std::make_shared<signature::SignatureStore>(db);
    ctx.events = events;
    ctx.iocs = std::make_shared<threat_intel::IocStore>();
    ctx.detectors = std::make_shared<detectors::DetectorState>(models::AnalysisLevel::Medium);
    ctx.open_tcp_ports = std::make_shared<analysis::OpenTcpPorts>();
    return ctx;
}

TEST(RunCapture, CapturedTrafficLandsInEveryTableAndOnTheFeed) {
    db::testing::TestDb tdb;
    ASSERT_TRUE(tdb.run(tdb.db->init_schema()));

    // With 20 bytes each of IPv4 and TCP header, the request counts as 240 bytes and the reply as
    // 940. A frame without payload counts as 40.
    const test::Frame request(200, 0x41);
    const test::Frame reply(900, 0x42);
    const auto file = tdb.dir.path() / "capture.input";
    test::write_pcap_file(file, {{0ms, test::tcp_frame("10.0.0.2", 50000, "185.220.101.4", 443, 0x02)},
                                 {10ms, test::tcp_frame("185.220.101.4", 443, "10.0.0.2", 50000, 0x12)},
                                 {20ms, test::tcp_frame("10.0.0.2", 50000, "185.220.101.4", 443, 0x18, request)},
                                 {30ms, test::tcp_frame("185.220.101.4", 443, "10.0.0.2", 50000, 0x18, reply)}});

    Channel events;
    CaptureContext ctx = capture_context(tdb.db, events.sender);
    ctx.flows = std::make_shared<FlowTable>();
    ctx.app_traffic = std::make_shared<AppTrafficMap>();
    ctx.iocs->replace_all({c2_indicator()});
    // Two separate process lists know the same pid: this one is behind the context's cache, the
    // other is given to run_capture through the options.
    auto cached_processes = std::make_shared<test::FakeProcessList>();
    cached_processes->add(4242, "aria2c", "/usr/bin/aria2c", {"aria2c", "https://example.test"});
    ctx.process_cache = std::make_shared<ProcessCache>(cached_processes);
    ctx.pcap = std::make_shared<PcapRing>(tdb.dir.path().string());

    auto sockets = std::make_shared<test::FakeSocketTable>();
    // The link from traffic to process: local port 50000 belongs to pid 4242, which the process
    // lists name aria2c.
    sockets->add(platform::SocketProtocol::Tcp, 50000, 4242);
    auto processes = std::make_shared<test::FakeProcessList>();
    processes->add(4242, "aria2c", "/usr/bin/aria2c", {"aria2c", "https://example.test"});

    std::atomic<int> hours{0};
    const auto base = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    RunCaptureOptions options;
    options.open = [&]() -> core::Result<std::unique_ptr<platform::FrameSource>> {
        auto src = platform::linux_impl::open_capture_file(file.string());
        if (!src) return std::unexpected(src.error());
        // Wrapped so that reaching the end of the file also makes the flows old enough to be
        // written.
        return std::make_unique<EndAdvancesClock>(std::move(*src), hours);
    };
    options.sockets = sockets;
    options.processes = processes;
    // Short periods let the periodic tasks take their turns within the test.
    options.connection_flush_period = 20ms;
    options.app_stats_period = 20ms;
    options.process_cache_period = 20ms;
    // Lets run_capture return after the file has ended, which run_async below waits for.
    options.stop_after_capture = true;
    // Stays at the base while frames are read, then jumps an hour with the file's end.
    options.monotonic = [&] { return base + std::chrono::hours(hours.load()); };
    options.wall = [] { return kWall; };

    core::BlockingPool pool(4);
    auto local = std::make_shared<const LocalAddrs>(LocalAddrs{*platform::IpAddress::parse("10.0.0.2")});
    test::run_async(run_capture(pool, ctx, local, options));

    const auto connections = tdb.rows(
        "SELECT src_ip, dst_ip, src_port, dst_port, process_name, bytes_sent, bytes_recv, started_at, ended_at "
        "FROM connections ORDER BY src_ip");
    ASSERT_EQ(connections.size(), 2u) << "one row per direction";
    EXPECT_EQ(text(connections[0][0]), "10.0.0.2");
    EXPECT_EQ(integer(connections[0][2]), 50000);
    EXPECT_EQ(text(connections[0][4]), "aria2c");
    EXPECT_EQ(integer(connections[0][5]), 40 + 240) << "SYN, then the request";
    EXPECT_EQ(text(connections[1][0]), "185.220.101.4");
    // The SYN-ACK and the reply. The remote side is the source of this row, so its bytes count as
    // received.
    EXPECT_EQ(integer(connections[1][6]), 40 + 940);
    EXPECT_EQ(text(connections[1][7]), "2025-03-14T09:30:01+00:00");
    // Start and end are equal although the monotonic clock moved an hour: the stored times come
    // from the wall clock, which stands still here.
    EXPECT_EQ(text(connections[1][8]), "2025-03-14T09:30:01+00:00");

    const auto stats = tdb.rows(
        "SELECT process_name, exe_path, pid, bytes_sent, bytes_recv, packets_sent, packets_recv FROM app_stats");
    // Both directions fold into one row for the process: 40 + 240 sent, 40 + 940 received, two
    // packets each way.
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(text(stats[0][0]), "aria2c");
    EXPECT_EQ(text(stats[0][1]), "/usr/bin/aria2c");
    EXPECT_EQ(integer(stats[0][2]), 4242);
    EXPECT_EQ(integer(stats[0][3]), 280);
    EXPECT_EQ(integer(stats[0][4]), 980);
    EXPECT_EQ(integer(stats[0][5]), 2);
    EXPECT_EQ(integer(stats[0][6]), 2);

    const auto alerts = tdb.rows("SELECT dst_ip, category, severity, process_name, process_pid FROM threat_alerts");
    ASSERT_EQ(alerts.size(), 1u) << "one indicator match, the reply deduplicated";
    EXPECT_EQ(text(alerts[0][0]), "185.220.101.4");
    EXPECT_EQ(text(alerts[0][1]), "malware_c2");
    EXPECT_EQ(text(alerts[0][3]), "aria2c");
    EXPECT_EQ(integer(alerts[0][4]), 4242);

    std::map<std::string, int> seen;
    for (const auto& e : events.drain()) ++seen[e.type];
    EXPECT_EQ(seen["NewConnection"], 2);
    EXPECT_EQ(seen["ThreatDetected"], 1);
    // Only a lower bound, since the number of cycles that fit into the run depends on the machine.
    EXPECT_GE(seen["AppStatsUpdate"], 1);

    EXPECT_EQ(ctx.pcap->count(), 4u);
    const auto cached = ctx.process_cache->get(4242);
    ASSERT_TRUE(cached) << "the capture side's process cache is kept filled";
    EXPECT_EQ(cached->command_line, "aria2c https://example.test");
}

// The stop waits for the alert rows handed to the database: a row still being written is counted
// from the moment the alert is raised until it is stored. Held here behind a writer kept busy.
TEST(RunCapture, AnAlertRowBeingWrittenIsCountedForTheStop) {
    db::testing::TestDb tdb;
    ASSERT_TRUE(tdb.run(tdb.db->init_schema()));
    const auto file = tdb.dir.path() / "capture.input";
    // One SYN to the listed address raises the alert; no payload or reply is needed.
    test::write_pcap_file(file, {{0ms, test::tcp_frame("10.0.0.2", 50000, "185.220.101.4", 443, 0x02)}});

    Channel events;
    CaptureContext ctx = capture_context(tdb.db, events.sender);
    ctx.iocs->replace_all({c2_indicator()});
    // Shared with the test, which watches the count from outside while capture is running.
    ctx.alert_writes = std::make_shared<core::InFlight>();

    RunCaptureOptions options;
    options.open = [&]() -> core::Result<std::unique_ptr<platform::FrameSource>> {
        auto src = platform::linux_impl::open_capture_file(file.string());
        if (!src) return std::unexpected(src.error());
        return std::move(*src);
    };
    options.sockets = std::make_shared<test::FakeSocketTable>();
    options.processes = std::make_shared<test::FakeProcessList>();
    options.connection_flush_period = 20ms;
    options.app_stats_period = 20ms;
    options.process_cache_period = 20ms;
    options.stop_after_capture = true;

    // Fulfilled by the test to let the writer go. Until then the database job below blocks, and
    // rows queue behind it.
    std::promise<void> release;
    std::atomic<bool> writer_held{false};
    // On its own thread because the job blocks until the promise is fulfilled. The future is moved
    // into the lambda, which is mutable so that waiting on it is allowed.
    std::thread holder([&, held = release.get_future()]() mutable {
        auto hold = [&](db::Connection&) {
            writer_held = true;
            held.wait();
            return core::Result<int>(0);
        };
        test::run_async(tdb.db->pool->run(std::move(hold)));
    });
    // Capture may start only once the writer is really held. Otherwise the row could be stored
    // straight away and the count fall back to 0 before the test looks at it.
    ASSERT_TRUE(test::wait_until([&] { return writer_held.load(); }, std::chrono::seconds(20)));
    core::BlockingPool pool(4);
    auto local = std::make_shared<const LocalAddrs>(LocalAddrs{*platform::IpAddress::parse("10.0.0.2")});
    // Also on its own thread: the run cannot finish while the alert's row is held up, and the
    // count has to be read in that time.
    std::thread capture([&] { test::run_async(run_capture(pool, ctx, local, options)); });
    // An expectation, not an assertion, so that the release and both joins below still happen if
    // the count never reaches 1.
    EXPECT_TRUE(test::wait_until([&] { return ctx.alert_writes->count() == 1; }, std::chrono::seconds(20)))
        << "the alert's row is not counted while it waits for the writer";
    // Has to come before the joins: the holder waits for it, and capture waits for the writer the
    // holder occupies.
    release.set_value();
    holder.join();
    capture.join();
    // run_capture has returned, so the row must be stored and no longer counted.
    EXPECT_EQ(ctx.alert_writes->count(), 0u);
    EXPECT_EQ(tdb.rows("SELECT dst_ip FROM threat_alerts").size(), 1u);
}

}  // namespace
}  // namespace corvantide::capture

namespace corvantide::capture {
namespace {

// A stop ends capture on a live-like source (one that never ends by itself) and writes the flows
// still open, which no regular cycle would write for minutes, then run_capture completes.
TEST(RunCapture, AStopEndsCaptureAndWritesTheOpenFlows) {
    db::testing::TestDb tdb;
    ASSERT_TRUE(tdb.run(tdb.db->init_schema()));

    Channel events;
    CaptureContext ctx = capture_context(tdb.db, events.sender);
    ctx.stop = std::make_shared<core::StopSignal>();

    RunCaptureOptions options;
    // The opener takes its own copy of the shared pointer, which is then passed on to the hook
    // inside the source.
    options.open = [stop = ctx.stop]() -> core::Result<std::unique_ptr<platform::FrameSource>> {
        auto source = std::make_unique<test::FakeFrameSource>();
        source->frame(test::tcp_frame("10.0.0.2", 50000, "198.18.0.9", 443, 0x02));
        source->frame(test::tcp_frame("198.18.0.9", 443, "10.0.0.2", 50000, 0x12));
        // Headers the reading refuses: counted by reason, and told when capture ends.
        source->frame(test::ethernet(0x0800, test::ipv4_packet("198.18.0.9", "10.0.0.2", 6, test::Frame(19, 0))));
        // 7 bytes is one short of a UDP header, as the 19 above are one short of a TCP header.
        // Both fall under the same reason, hence "truncated header 2" in the log.
        source->frame(test::ethernet(0x86DD, test::ipv6_packet("2001:db8::9", "2001:db8::2", 17, test::Frame(7, 0))));
        // After the frames, read time-outs for as long as capture runs; the stop comes during them.
        source->before_read = [raw = source.get(), stop](int reads) {
            // Reads 0 to 3 take the four frames. From read 4 on the script is empty, and each call
            // adds one time-out, so the source never reports an end by itself. The raw pointer
            // stays valid because the source it points to owns this hook.
            if (!raw->script.empty()) return;
            raw->timeout();
            if (reads >= 4) stop->request();
        };
        return source;
    };
    options.sockets = std::make_shared<test::FakeSocketTable>();
    options.processes = std::make_shared<test::FakeProcessList>();

    ctx.capture_counters = std::make_shared<CaptureCounters>();

    core::BlockingPool pool(4);
    auto local = std::make_shared<const LocalAddrs>(LocalAddrs{*platform::IpAddress::parse("10.0.0.2")});
    ::testing::internal::CaptureStdout();
    // Standard output is captured around this call alone, so the text searched below is what the
    // run logged.
    test::run_async(run_capture(pool, ctx, local, options));
    const std::string log = ::testing::internal::GetCapturedStdout();
    // The two refused frames are among the 4 read: a bad header does not make a frame lost.
    EXPECT_NE(
        log.find("Capture ended: 4 frames read, 0 lost (kernel: 0, agent: 0), headers refused: truncated header 2"),
        std::string::npos)
        << log;

    const auto rows = tdb.rows("SELECT src_ip, dst_ip FROM connections ORDER BY src_ip");
    // The flush period is left at its default here, so the rows come from the final write and not
    // from a regular cycle.
    ASSERT_EQ(rows.size(), 2u) << "both directions, written by the stop";
    EXPECT_EQ(text(rows[0][0]), "10.0.0.2");
    EXPECT_EQ(text(rows[1][0]), "198.18.0.9");
}

// A wall clock stepped an hour and then two more while flows wait to be written, back or forward
// (the monotonic clock goes on as it does through a step): the stop still ends capture and writes
// every flow, each with the start time it was given and the stop's own time as its end.
TEST(RunCapture, AStopWithTheWallClockSteppedWritesEveryFlow) {
    // One direction of stepping the wall clock, with the start times expected for the flows seen
    // before and after the steps.
    struct Case {
        const char* what;
        std::chrono::hours step;  // each of the two steps is this, then twice this
        const char* first_started;
        const char* last_started;
    };
    // The steps add up to three times the value: 09:30:01 less 3 hours is 06:30:01, and plus 3
    // hours is 12:30:01.
    const Case cases[] = {
        {"stepped back", -1h, "2025-03-14T09:30:01+00:00", "2025-03-14T06:30:01+00:00"},
        {"stepped forward", 1h, "2025-03-14T09:30:01+00:00", "2025-03-14T12:30:01+00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new database for each case, so the row count is not disturbed by the case before.
        db::testing::TestDb tdb;
        ASSERT_TRUE(tdb.run(tdb.db->init_schema()));
        Channel events;
        CaptureContext ctx = capture_context(tdb.db, events.sender);
        ctx.stop = std::make_shared<core::StopSignal>();

        // Guards both clocks: the source's hook moves them while run_capture reads them through
        // the two callbacks below, possibly on other threads.
        std::mutex clocks;
        auto wall = kWall;
        auto steady = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
        RunCaptureOptions options;
        options.wall = [&] {
            std::lock_guard lock(clocks);
            return wall;
        };
        options.monotonic = [&] {
            std::lock_guard lock(clocks);
            return steady;
        };
        // Short enough for regular cycles to fall between the steps and meet flows that became
        // idle under a changed wall clock.
        options.connection_flush_period = 20ms;
        options.open = [&, stop = ctx.stop]() -> core::Result<std::unique_ptr<platform::FrameSource>> {
            auto source = std::make_unique<test::FakeFrameSource>();
            // This flow and the next start before any step, so they keep 09:30:01 as their start
            // in both cases.
            source->frame(test::tcp_frame("198.18.0.9", 50001, "10.0.0.2", 443, 0x02));
            source->frame(test::tcp_frame("198.18.0.9", 50002, "10.0.0.2", 443, 0x02));
            // The clocks are captured by reference, which holds because run_async returns before
            // they go out of scope. The step is copied.
            source->before_read = [raw = source.get(), stop, &clocks, &wall, &steady, step = c.step](int reads) {
                std::lock_guard lock(clocks);
                // Idle long enough to end at the next cycle, with the wall clock stepped once.
                if (reads == 3) {
                    steady += 200s;
                    wall += step;
                }
                // The second step and a new flow come in the same read, so this flow starts at the
                // final wall time, three steps from the beginning.
                if (reads == 40) {
                    wall += 2 * step;
                    raw->frame(test::tcp_frame("198.18.0.9", 50003, "10.0.0.2", 443, 0x02));
                }
                // Twenty reads after the last frame, so that flow is in the table before the stop
                // arrives.
                if (reads >= 60) stop->request();
                // Checked last, so that read 40 delivers the new frame and gets no time-out on
                // top. In the other reads it keeps the source from ending.
                if (raw->script.empty()) raw->timeout();
            };
            return source;
        };
        options.sockets = std::make_shared<test::FakeSocketTable>();
        options.processes = std::make_shared<test::FakeProcessList>();

        core::BlockingPool pool(4);
        auto local = std::make_shared<const LocalAddrs>(LocalAddrs{*platform::IpAddress::parse("10.0.0.2")});
        test::run_async(run_capture(pool, ctx, local, options));

        const auto rows = tdb.rows("SELECT src_port, started_at, ended_at FROM connections ORDER BY src_port");
        // Sorted by source port: the two flows from before the steps come first, the late one
        // last.
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(text(rows[0][1]), c.first_started);
        EXPECT_EQ(text(rows[1][1]), c.first_started);
        EXPECT_EQ(text(rows[2][1]), c.last_started);
        // The wall clock does not move after read 40, so the stop's time equals the late flow's
        // start. The two early flows must carry it as well, even when it lies before their own
        // start.
        for (const auto& r : rows) EXPECT_EQ(text(r[2]), c.last_started) << integer(r[0]);
    }
}

}  // namespace
}  // namespace corvantide::capture
