// The real program stopped by a signal: with traffic on its interface and live-feed clients connected,
// SIGTERM writes what it holds, tells every client it is going away and exits 0; a second signal
// ends it at once. Needs root (a network namespace of the test's own); skipped otherwise.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "support/agent_process.hpp"
#include "support/netns.hpp"
#include "support/paths.hpp"
#include "support/wait.hpp"

namespace corvantide {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace bws = boost::beast::websocket;

// One live-feed client inside the agent's namespace, reading until the agent closes the feed.
class FeedClient {
public:
    explicit FeedClient(const test::VethNamespace& ns) {
        thread_ = std::thread([this, &ns] { ns.run_inside([this] { run(); }); });
    }
    ~FeedClient() {
        if (thread_.joinable()) thread_.join();
    }

    bool connected() const { return connected_; }
    bool saw(const std::string& text) const {
        std::lock_guard lock(mutex_);
        for (const auto& m : messages_)
            if (m.find(text) != std::string::npos) return true;
        return false;
    }
    // The close code the agent sent, once the feed has ended; 0 when it ended without one.
    int close_code() {
        if (thread_.joinable()) thread_.join();
        return close_code_;
    }

private:
    void run() {
        asio::io_context io;
        bws::stream<asio::ip::tcp::socket> ws(io);
        boost::system::error_code ec;
        const bool listening = test::wait_until(
            [&] {
                ws.next_layer().close(ec);
                ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), 7878}, ec);
                return !ec;
            },
            60s, 100ms);
        if (!listening) return;
        // A feed that never ends fails the read instead of hanging the test.
        const timeval limit{60, 0};
        ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ws.handshake("127.0.0.1:7878", "/ws", ec);
        if (ec) return;
        connected_ = true;
        for (;;) {
            boost::beast::flat_buffer buffer;
            ws.read(buffer, ec);
            if (ec) break;
            std::lock_guard lock(mutex_);
            messages_.push_back(boost::beast::buffers_to_string(buffer.data()));
        }
        if (ec == bws::error::closed) close_code_ = ws.reason().code;
    }

    std::thread thread_;
    std::atomic<bool> connected_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    int close_code_ = 0;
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

// Each test stops an agent that captures on a veth pair of its own and has said its capture is ready.
class StopAgent : public ::testing::Test {
protected:
    void SetUp() override {
        if (!can_run()) GTEST_SKIP() << "needs root and ip";
        ns_.emplace();
        if (!ns_->failure().empty()) GTEST_SKIP() << ns_->failure();
        agent_.emplace(test::AgentProcess::Options{dir.path(), {{"NO_COLOR", "1"}}, true, ns_->namespace_name()});
        ASSERT_TRUE(agent_->wait_for_output("✅ Capture prête sur interface", 60s))
            << agent_->wait_exit(0ms).value_or(-1) << agent_->stderr_text();
    }

    std::optional<test::VethNamespace> ns_;
    test::TempDir dir;
    std::optional<test::AgentProcess> agent_;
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
    // The channel opens a moment after the ready line: one exchange seen on the feed shows it is open.
    {
        FeedClient feed(ns);
        unsigned short probe = 9300;
        ASSERT_TRUE(test::wait_until(
            [&] {
                if (feed.saw("\"NewConnection\"")) return true;
                if (feed.connected()) exchange_with(ns, probe++);
                return false;
            },
            30s, 200ms))
            << agent.stdout_text();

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

}  // namespace
}  // namespace corvantide
