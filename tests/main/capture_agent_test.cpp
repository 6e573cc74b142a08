#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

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

// Live-feed messages read inside the agent's namespace until `done` says enough or the deadline passes.
std::vector<std::string> read_live_feed(const test::VethNamespace& ns, std::chrono::seconds limit,
                                        const std::function<bool(const std::string&)>& done) {
    std::vector<std::string> messages;
    ns.run_inside([&] {
        asio::io_context io;
        bws::stream<asio::ip::tcp::socket> ws(io);
        boost::system::error_code ec;
        const bool listening = test::wait_until(
            [&] {
                ws.next_layer().close(ec);
                ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), 7878}, ec);
                return !ec;
            },
            10s, 100ms);
        if (!listening) return;
        ws.handshake("127.0.0.1:7878", "/ws", ec);
        if (ec) return;
        // Synchronous reads have no deadline of their own: a watchdog shuts the socket down.
        std::atomic<bool> finished{false};
        const int fd = ws.next_layer().native_handle();
        std::thread watchdog([&] {
            if (!test::wait_until([&] { return finished.load(); }, limit, 50ms)) ::shutdown(fd, SHUT_RDWR);
        });
        while (true) {
            boost::beast::flat_buffer buffer;
            ws.read(buffer, ec);
            if (ec) break;
            messages.push_back(boost::beast::buffers_to_string(buffer.data()));
            if (done(messages.back())) break;
        }
        finished = true;
        watchdog.join();
    });
    return messages;
}

// SYNs from the host side of the pair to many closed ports of the agent's address.
void probe_ports(int count) {
    asio::io_context io;
    for (int port = 2000; port < 2000 + count; ++port) {
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({asio::ip::make_address(test::VethNamespace::kPeerAddress), static_cast<unsigned short>(port)}, ec);
    }
}

TEST(CaptureAgent, WatchesItsInterfaceFeedsTheLiveFeedAndStoresAlerts) {
    if (::geteuid() != 0 || ::access("/usr/bin/ip", X_OK) != 0) GTEST_SKIP() << "needs root and ip";
    test::VethNamespace ns;
    if (!ns.failure().empty()) GTEST_SKIP() << ns.failure();
    test::TempDir dir;
    test::AgentProcess agent({dir.path(), {{"NO_COLOR", "1"}}, true, ns.namespace_name()});
    ASSERT_TRUE(agent.wait_for_output("✅ Capture prête sur interface", 60s))
        << agent.stdout_text() << agent.stderr_text();
    const std::vector<std::string> expected = {
        "📡 Démarrage capture réseau...",
        "Interfaces disponibles: ",
        "🔌 Interface capturée: " + ns.peer_interface(),
        "📍 IPs locales détectées: {10.201.0.2",
        "✅ Capture prête sur interface {name: " + ns.peer_interface(),
    };
    EXPECT_EQ(test::lines_in_order(agent.stdout_text(), expected), expected) << agent.stdout_text();

    // The 5-s throughput points reach a browser once capture runs. Once one has come, the feed's client
    // is subscribed: a port scan sent from then on is published to it, and stored.
    std::promise<void> subscribed;
    std::thread scanner([ready = subscribed.get_future()] {
        if (ready.wait_for(60s) == std::future_status::ready) probe_ports(40);
    });
    bool scanning = false;
    auto feed = read_live_feed(ns, 50s, [&](const std::string& m) {
        if (!scanning && m.find("\"history_point\"") != std::string::npos) {
            scanning = true;
            subscribed.set_value();
        }
        return scanning && m.find("\"ThreatDetected\"") != std::string::npos &&
               m.find("port_scan") != std::string::npos;
    });
    if (!scanning) subscribed.set_value();
    scanner.join();
    ASSERT_TRUE(scanning) << "no throughput point on the live feed\n" << agent.stdout_text() << agent.stderr_text();
    EXPECT_NE(feed.back().find("port_scan"), std::string::npos) << feed.back() << agent.stdout_text();

    std::vector<std::string> stored;
    test::wait_until(
        [&] {
            db::Connection::Options options;
            options.path = (dir.path() / "corvantide.db").string();
            if (auto conn = db::Connection::open(options)) {
                auto rows = (*conn)->fetch_all("SELECT category FROM threat_alerts WHERE category = 'port_scan'");
                if (rows)
                    for (const auto& r : *rows) stored.push_back(*r[0].as_text());
            }
            return !stored.empty();
        },
        10s, 100ms);
    EXPECT_FALSE(stored.empty()) << agent.stdout_text();
    agent.kill();
}

// The process names stored for the flows to or from `port`, one per flow.
std::vector<std::string> stored_names_for_port(const std::filesystem::path& dir, int port) {
    std::vector<std::string> names;
    db::Connection::Options options;
    options.path = (dir / "corvantide.db").string();
    auto conn = db::Connection::open(options);
    if (!conn) return names;
    const std::vector<db::Value> params{db::Value(std::int64_t{port}), db::Value(std::int64_t{port})};
    auto rows = (*conn)->fetch_all("SELECT process_name FROM connections WHERE dst_port = ? OR src_port = ?", params);
    if (rows)
        for (const auto& r : *rows) names.push_back(r[0].as_text() ? *r[0].as_text() : std::string());
    return names;
}

// Capture says once which way it ties connections to processes. With the connect-time records, a
// shell that opens a connection and exits at once (a reverse shell's first step) is named in every
// flow it made, though its socket was gone before any table could list it; forced off, the tables
// serve alone and capture goes on.
TEST(CaptureAgent, SaysWhichWayOwnersAreFoundAndNamesProcessesThatExitedAtOnce) {
    if (::geteuid() != 0 || ::access("/usr/bin/ip", X_OK) != 0) GTEST_SKIP() << "needs root and ip";
    struct Case {
        const char* label;
        std::map<std::string, std::string> env;
        std::string line;
        bool names_every_flow;
    };
    const Case cases[] = {
        {"eBPF",
         {{"NO_COLOR", "1"}},
         "🔎 Propriétaires des connexions: enregistrements eBPF à la connexion et ports suivis (TCP, UDP), puis tables "
         "des sockets",
         true},
        {"forced off",
         {{"NO_COLOR", "1"}, {"CORVANTIDE_EBPF", "off"}},
         "🔎 Propriétaires des connexions: tables des sockets seules (CORVANTIDE_EBPF=off)",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::VethNamespace ns;
        if (!ns.failure().empty()) GTEST_SKIP() << ns.failure();
        test::TempDir dir;
        test::AgentProcess agent({dir.path(), c.env, true, ns.namespace_name()});
        ASSERT_TRUE(agent.wait_for_output("✅ Capture prête sur interface", 60s))
            << agent.stdout_text() << agent.stderr_text();
        const std::vector<std::string> expected = {c.line, "✅ Capture prête sur interface"};
        EXPECT_EQ(test::lines_in_order(agent.stdout_text(), expected), expected) << agent.stdout_text();

        // A listener on our side of the pair, on a port of its own.
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io);
        acceptor.open(asio::ip::tcp::v4());
        const std::string& device = ns.host_interface();
        ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                     static_cast<socklen_t>(device.size()));
        acceptor.bind({asio::ip::make_address(test::VethNamespace::kHostAddress), 0});
        acceptor.listen(64);
        const int port = acceptor.local_endpoint().port();
        const std::string shell = "exec 3<>/dev/tcp/" + std::string(test::VethNamespace::kHostAddress) + "/" +
                                  std::to_string(port);
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(test::run_program({"ip", "netns", "exec", ns.namespace_name(), "bash", "-c", shell}), 0);
        }
        // At once: the stop reads and analyses what the capture sockets still hold, owners and all,
        // before it writes the flows.
        ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
        ASSERT_TRUE(agent.wait_exit(15s)) << "still running after SIGTERM\n" << agent.stdout_text();
        const auto names = stored_names_for_port(dir.path(), port);
        EXPECT_GE(names.size(), 10u) << agent.stdout_text();
        if (c.names_every_flow) {
            for (const auto& name : names) EXPECT_EQ(name, "bash");
        }
    }
}

}  // namespace
}  // namespace corvantide
