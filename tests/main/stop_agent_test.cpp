// The real program stopped by a signal: with traffic on its interface and live-feed clients connected,
// SIGTERM writes what it holds, tells every client it is going away and exits 0; a second signal
// ends it at once. Needs root (a network namespace of the test's own); skipped otherwise.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "support/agent_process.hpp"
#include "support/feed_client.hpp"
#include "support/netns.hpp"
#include "support/paths.hpp"
#include "support/wait.hpp"

namespace corvantide {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace bws = boost::beast::websocket;

// A live-feed client inside the agent's namespace.
class FeedClient : public test::FeedClient {
public:
    explicit FeedClient(const test::VethNamespace& ns) : test::FeedClient(ns.namespace_name()) {}
};

// A short TCP exchange from the host side with a listener inside the namespace.
void exchange_with(const test::VethNamespace& ns, unsigned short port) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    ns.run_inside([&] {
        acceptor.open(asio::ip::tcp::v4());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind({asio::ip::make_address(test::VethNamespace::kPeerAddress), port});
        acceptor.listen();
    });
    asio::ip::tcp::socket client(io);
    client.open(asio::ip::tcp::v4());
    // Through our own pair even when another pair on this machine has the same addresses.
    const std::string& device = ns.host_interface();
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                 static_cast<socklen_t>(device.size()));
    boost::system::error_code ec;
    client.connect({asio::ip::make_address(test::VethNamespace::kPeerAddress), port}, ec);
    ASSERT_FALSE(ec) << ec.message();
    auto served = acceptor.accept();
    const std::string hello = "hello from the host side";
    asio::write(client, asio::buffer(hello));
    std::string got(hello.size(), '\0');
    asio::read(served, asio::buffer(got));
    EXPECT_EQ(got, hello);
}

std::int64_t stored_flows_with(const std::filesystem::path& dir, const std::string& address) {
    db::Connection::Options options;
    options.path = (dir / "corvantide.db").string();
    auto conn = db::Connection::open(options);
    if (!conn) return -1;
    const std::vector<db::Value> params{db::Value(address), db::Value(address)};
    auto rows = (*conn)->fetch_all("SELECT COUNT(*) FROM connections WHERE src_ip = ? OR dst_ip = ?", params);
    if (!rows || rows->empty() || (*rows)[0][0].as_int() == nullptr) return -1;
    return *(*rows)[0][0].as_int();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
    return n;
}

bool can_run() { return ::geteuid() == 0 && ::access("/usr/bin/ip", X_OK) == 0; }

// An agent that captures on a veth pair of its own, started with `env` added to its environment and
// waited for until it has said its capture is ready.
class AgentOnPair {
protected:
    void start(std::map<std::string, std::string> env) {
        if (!can_run()) GTEST_SKIP() << "needs root and ip";
        ns_.emplace();
        if (!ns_->failure().empty()) GTEST_SKIP() << ns_->failure();
        env.emplace("NO_COLOR", "1");
        agent_.emplace(test::AgentProcess::Options{dir.path(), std::move(env), true, ns_->namespace_name()});
        ASSERT_TRUE(agent_->wait_for_output("✅ Capture prête sur interface", 60s))
            << agent_->wait_exit(0ms).value_or(-1) << agent_->stderr_text();
    }

    std::optional<test::VethNamespace> ns_;
    test::TempDir dir;
    std::optional<test::AgentProcess> agent_;
};

// Each test stops an agent that captures on a veth pair of its own and has said its capture is ready.
class StopAgent : public ::testing::Test, protected AgentOnPair {
protected:
    void SetUp() override { start({}); }
};

TEST_F(StopAgent, SigtermWritesTheFlowsSeenClosesTheFeedAndExitsZero) {
    auto& ns = *ns_;
    auto& agent = *agent_;

    FeedClient first(ns), second(ns);
    // The feed announces each new flow, which shows capture has its channel open and saw the
    // traffic; the exchange is repeated until then, since the channel opens after the line above.
    unsigned short port = 9100;
    const bool announced = test::wait_until(
        [&] {
            if (first.saw("\"NewConnection\"")) return true;
            if (first.connected()) exchange_with(ns, port++);
            return false;
        },
        30s, 200ms);
    ASSERT_TRUE(announced) << agent.stdout_text() << agent.stderr_text();
    ASSERT_TRUE(test::wait_until([&] { return second.connected(); }, 30s, 10ms))
        << "the second feed client never connected";
    EXPECT_EQ(stored_flows_with(dir.path(), test::VethNamespace::kHostAddress), 0)
        << "the flows are still open: only the stop writes them";

    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    const auto status = agent.wait_exit(15s);
    ASSERT_TRUE(status) << "still running after SIGTERM\n" << agent.stdout_text();
    EXPECT_EQ(*status, 0) << agent.stdout_text() << agent.stderr_text();
    EXPECT_EQ(first.close_code(), static_cast<int>(bws::close_code::going_away));
    EXPECT_EQ(second.close_code(), static_cast<int>(bws::close_code::going_away));
    EXPECT_GT(stored_flows_with(dir.path(), test::VethNamespace::kHostAddress), 0) << agent.stdout_text();
    EXPECT_EQ(occurrences(agent.stdout_text(), "🛑 Agent arrêté (SIGTERM): données en attente enregistrées"), 1u)
        << agent.stdout_text();
}

TEST_F(StopAgent, ASecondSignalEndsTheProcessAtOnce) {
    auto& agent = *agent_;

    // The orderly stop takes at least one capture read; the second signal comes long before that.
    ASSERT_EQ(::kill(agent.pid(), SIGINT), 0);
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    const auto status = agent.wait_exit(15s);
    ASSERT_TRUE(status);
    // The two may be taken by different threads in either order: the second one taken decides.
    EXPECT_TRUE(*status == 128 + SIGINT || *status == 128 + SIGTERM) << *status;
    EXPECT_EQ(agent.stdout_text().find("🛑 Agent arrêté"), std::string::npos);
}

// `count` connections from the host side to one listener inside the namespace, each with a short
// exchange, one after the other; the last one's close is the last frame.
void connections_to(const test::VethNamespace& ns, unsigned short port, int count) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    ns.run_inside([&] {
        acceptor.open(asio::ip::tcp::v4());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind({asio::ip::make_address(test::VethNamespace::kPeerAddress), port});
        acceptor.listen(1024);
    });
    const std::string& device = ns.host_interface();
    for (int i = 0; i < count; ++i) {
        asio::ip::tcp::socket client(io);
        client.open(asio::ip::tcp::v4());
        ::setsockopt(client.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                     static_cast<socklen_t>(device.size()));
        boost::system::error_code ec;
        client.connect({asio::ip::make_address(test::VethNamespace::kPeerAddress), port}, ec);
        ASSERT_FALSE(ec) << ec.message();
        auto served = acceptor.accept();
        asio::write(client, asio::buffer(std::string("ping")));
        std::string got(4, '\0');
        asio::read(served, asio::buffer(got));
    }
}

std::int64_t stored_flows_to_port(const std::filesystem::path& dir, int port) {
    db::Connection::Options options;
    options.path = (dir / "corvantide.db").string();
    auto conn = db::Connection::open(options);
    if (!conn) return -1;
    const std::vector<db::Value> params{db::Value(port)};
    auto rows = (*conn)->fetch_all("SELECT COUNT(*) FROM connections WHERE dst_port = ?", params);
    if (!rows || rows->empty() || (*rows)[0][0].as_int() == nullptr) return -1;
    return *(*rows)[0][0].as_int();
}

// The channel opens a moment after the ready line: one exchange seen on the feed shows it is open.
// The probes use ports from `first_port` on.
bool capture_channel_open(const test::VethNamespace& ns, FeedClient& feed, unsigned short first_port) {
    unsigned short probe = first_port;
    return test::wait_until(
        [&] {
            if (feed.saw("\"NewConnection\"")) return true;
            if (feed.connected()) exchange_with(ns, probe++);
            return false;
        },
        30s, 200ms);
}

struct StopRun {
    std::optional<int> status;
    std::chrono::milliseconds took{0};
};

StopRun stop_with_sigterm(test::AgentProcess& agent) {
    const auto began = std::chrono::steady_clock::now();
    if (::kill(agent.pid(), SIGTERM) != 0) return {};
    StopRun run;
    run.status = agent.wait_exit(15s);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    return run;
}

// 200 connections by one process and a stop at once, on a loaded machine, stored 117 of the 200: the
// frames the kernel still held for the capture socket were never read. A stop now reads them and
// writes their flows, so every connection is stored, with the stop line and status 0.
TEST_F(StopAgent, AStopRightAfterABurstOfConnectionsStoresEveryOne) {
    auto& ns = *ns_;
    auto& agent = *agent_;
    {
        FeedClient feed(ns);
        ASSERT_TRUE(capture_channel_open(ns, feed, 9300)) << agent.stdout_text();

        constexpr int kPort = 9400, kConnections = 200;
        connections_to(ns, kPort, kConnections);
        const StopRun stop = stop_with_sigterm(agent);
        ASSERT_TRUE(stop.status) << "still running after SIGTERM\n" << agent.stdout_text();
        EXPECT_EQ(*stop.status, 0) << agent.stdout_text() << agent.stderr_text();
        EXPECT_LT(stop.took, 10s);
        EXPECT_EQ(stored_flows_to_port(dir.path(), kPort), kConnections) << agent.stdout_text();
        EXPECT_EQ(occurrences(agent.stdout_text(), "🛑 Agent arrêté (SIGTERM): données en attente enregistrées"), 1u)
            << agent.stdout_text();
    }
}

// Rows a stop set aside (it had no time left to index them) reach `connections` at the next start,
// with their columns, and the start says how many it moved.
class NextStart : public ::testing::Test, protected AgentOnPair {};

TEST_F(NextStart, MovesTheRowsTheLastStopSetAsideIntoConnections) {
    if (!can_run()) GTEST_SKIP() << "needs root and ip";
    db::Connection::Options options;
    options.path = (dir.path() / "corvantide.db").string();
    {
        auto conn = db::Connection::open(options);
        ASSERT_TRUE(conn) << conn.error().message();
        // The tables as the agent's start leaves them, then what a stop set aside.
        ASSERT_TRUE((*conn)->execute_batch(db::kSchemaBatch));
        ASSERT_TRUE((*conn)->execute_batch(db::kSetAsideTable));
        ASSERT_TRUE((*conn)->execute_batch(
            "INSERT INTO connections_set_aside (src_ip, dst_ip, src_port, dst_port, protocol, process_name,"
            " bytes_sent, bytes_recv, started_at, ended_at) VALUES"
            " ('198.18.0.1', '10.9.0.1', 40001, 80, 'TCP', 'python3', 0, 60, '2026-12-18T01:00:00.000000001+00:00',"
            "  '2026-12-18T01:00:05+00:00'),"
            " ('198.18.0.2', '10.9.0.1', 40002, 80, 'TCP', 'python3', 0, 60, '2026-12-18T01:00:00.000000002+00:00',"
            "  '2026-12-18T01:00:05+00:00'),"
            " ('198.18.0.3', '10.9.0.1', 40003, 80, 'TCP', 'python3', 0, 60, '2026-12-18T01:00:00.000000003+00:00',"
            "  '2026-12-18T01:00:05+00:00')"));
    }
    start({});
    auto& agent = *agent_;
    ASSERT_TRUE(agent.wait_for_output("📥 3 connexions mises de côté au dernier arrêt replacées en DB", 60s))
        << agent.stdout_text() << agent.stderr_text();
    auto conn = db::Connection::open(options);
    ASSERT_TRUE(conn);
    auto moved = (*conn)->fetch_all(
        "SELECT src_ip || ' ' || src_port || ' ' || bytes_recv || ' ' || started_at FROM connections "
        "WHERE dst_ip = '10.9.0.1' ORDER BY id");
    ASSERT_TRUE(moved);
    std::vector<std::string> got;
    for (const auto& row : *moved) got.push_back(*row[0].as_text());
    EXPECT_EQ(got, (std::vector<std::string>{"198.18.0.1 40001 60 2026-12-18T01:00:00.000000001+00:00",
                                             "198.18.0.2 40002 60 2026-12-18T01:00:00.000000002+00:00",
                                             "198.18.0.3 40003 60 2026-12-18T01:00:00.000000003+00:00"}));
    auto left = (*conn)->fetch_all("SELECT COUNT(*) FROM connections_set_aside");
    ASSERT_TRUE(left);
    EXPECT_EQ(*(*left)[0][0].as_int(), 0);
}

// The earliest and latest start time, in seconds since the epoch, of the flows stored to `port`.
std::optional<std::pair<std::int64_t, std::int64_t>> stored_start_span(const std::filesystem::path& dir, int port) {
    db::Connection::Options options;
    options.path = (dir / "corvantide.db").string();
    auto conn = db::Connection::open(options);
    if (!conn) return std::nullopt;
    const std::vector<db::Value> params{db::Value(port)};
    auto rows = (*conn)->fetch_all(
        "SELECT CAST(MIN(strftime('%s', started_at)) AS INTEGER), CAST(MAX(strftime('%s', started_at)) AS INTEGER) "
        "FROM connections WHERE dst_port = ?",
        params);
    if (!rows || rows->empty() || (*rows)[0][0].as_int() == nullptr || (*rows)[0][1].as_int() == nullptr)
        return std::nullopt;
    return std::pair{*(*rows)[0][0].as_int(), *(*rows)[0][1].as_int()};
}

constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

struct ClockStep {
    const char* name;
    std::chrono::seconds step;  // back: negative
};

std::chrono::seconds machine_uptime() {
    std::ifstream in("/proc/uptime");
    double seconds = 0;
    in >> seconds;
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// The agent alone runs with its wall clock stepped back (the clock shifter preloaded into it, the
// monotonic clock left as it is, as a real step leaves it): capture, the flows' times and the stop
// all keep working. A stop with flows pending exits 0 within its time, with its line, and every flow
// is stored with the stepped clock's time.
//
// The shifter also moves the absolute times given to monotonic timers by the same offset (an event
// loop's "at once", time 0, becomes the step's length after boot), which no real step does: on a
// machine up for less than the step, every timer due at once would wait for that uptime, and a step
// forward makes such a time negative, which the kernel refuses. Those runs say nothing about the
// agent; they are skipped, and the injected wall clock of the capture service's tests covers them.
class StopAfterClockStep : public ::testing::TestWithParam<ClockStep>, protected AgentOnPair {
protected:
    void SetUp() override {
        if (::access(kFaketime, R_OK) != 0) GTEST_SKIP() << "needs libfaketime (Debian package faketime)";
        const auto step = GetParam().step;
        if (machine_uptime() < -step + std::chrono::minutes(1))
            GTEST_SKIP() << "the machine has been up for less than the step and a minute: the clock shifter would "
                            "hold every timer due at once until then";
        // A sanitizer build wants its runtime first among the preloads; the shifter only wraps
        // the clock calls, so the order does not matter here.
        start({{"LD_PRELOAD", kFaketime},
               {"FAKETIME", std::to_string(step.count())},
               {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
               {"ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0"}});
    }
};

TEST_P(StopAfterClockStep, StopsWithinItsTimeAndStoresEveryFlowPending) {
    auto& ns = *ns_;
    auto& agent = *agent_;
    FeedClient feed(ns);
    ASSERT_TRUE(capture_channel_open(ns, feed, 9500)) << agent.stdout_text() << agent.stderr_text();

    constexpr int kPort = 9600, kConnections = 100;
    connections_to(ns, kPort, kConnections);
    const StopRun stop = stop_with_sigterm(agent);
    ASSERT_TRUE(stop.status) << "still running after SIGTERM\n" << agent.stdout_text();
    EXPECT_EQ(*stop.status, 0) << agent.stdout_text() << agent.stderr_text();
    EXPECT_LT(stop.took, 10s);
    EXPECT_EQ(occurrences(agent.stdout_text(), "🛑 Agent arrêté (SIGTERM): données en attente enregistrées"), 1u)
        << agent.stdout_text();
    EXPECT_EQ(stored_flows_to_port(dir.path(), kPort), kConnections) << agent.stdout_text();
    // The step took: the flows carry the agent's own clock, not this test's.
    const auto span = stored_start_span(dir.path(), kPort);
    ASSERT_TRUE(span);
    const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                              (std::chrono::system_clock::now() + GetParam().step).time_since_epoch())
                              .count();
    EXPECT_LT(std::abs(span->first - expected), 600) << span->first << " against " << expected;
    EXPECT_LT(std::abs(span->second - expected), 600) << span->second << " against " << expected;
}

INSTANTIATE_TEST_SUITE_P(Steps, StopAfterClockStep,
                         ::testing::Values(ClockStep{"back_ten_minutes", -600s}, ClockStep{"back_one_hour", -3600s},
                                           ClockStep{"back_two_hours", -7200s}),
                         [](const ::testing::TestParamInfo<ClockStep>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvantide
