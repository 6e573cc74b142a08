// The real agent in a network namespace of its own: a port scan raised by real traffic on its
// interface shows in the alerts page and on the world map, read over HTTP from inside the namespace.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "json/value.hpp"
#include "support/agent_process.hpp"
#include "support/netns.hpp"
#include "support/paths.hpp"
#include "support/wait.hpp"

namespace corvantide {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;

// GET on the agent's API from inside its namespace; the body, or empty when no answer came.
std::string api_get(const test::VethNamespace& ns, const std::string& target) {
    std::string body;
    ns.run_inside([&] {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({asio::ip::make_address("127.0.0.1"), 7878}, ec);
        if (ec) return;
        http::request<http::empty_body> req(http::verb::get, target, 11);
        req.set(http::field::host, "127.0.0.1:7878");
        http::write(socket, req, ec);
        if (ec) return;
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res, ec);
        if (!ec && res.result_int() == 200) body = res.body();
    });
    return body;
}

void probe_ports(int count) {
    asio::io_context io;
    for (int port = 3000; port < 3000 + count; ++port) {
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({asio::ip::make_address(test::VethNamespace::kPeerAddress), static_cast<unsigned short>(port)}, ec);
    }
}

// The categories of the entries from the host, in a list of alerts (under `list_key`) or of the map.
std::vector<std::string> categories_from_host(const std::string& body, const char* list_key) {
    std::vector<std::string> found;
    auto v = json::parse(body);
    if (!v) return found;
    const json::Value* list = list_key ? v->find(list_key) : &*v;
    if (list == nullptr || list->as_array() == nullptr) return found;
    for (const auto& e : *list->as_array()) {
        const json::Value* category = e.find("category");
        const json::Value* ip = e.find(list_key ? "src_ip" : "ip");
        if (category && category->as_string() && ip && *ip == json::Value(test::VethNamespace::kHostAddress))
            found.push_back(*category->as_string());
    }
    return found;
}

bool has_scan_from_host(const std::string& body, const char* list_key) {
    const auto found = categories_from_host(body, list_key);
    return std::find(found.begin(), found.end(), "port_scan") != found.end();
}

TEST(ViewsAgent, PortScanShowsInAlertsAndOnTheWorldMap) {
    if (::geteuid() != 0 || ::access("/usr/bin/ip", X_OK) != 0) GTEST_SKIP() << "needs root and ip";
    test::VethNamespace ns("vw");
    if (!ns.failure().empty()) GTEST_SKIP() << ns.failure();
    test::TempDir dir;
    test::AgentProcess agent({dir.path(), {{"NO_COLOR", "1"}}, true, ns.namespace_name()});
    ASSERT_TRUE(agent.wait_for_output("✅ Capture prête sur interface", 60s))
        << agent.stdout_text() << agent.stderr_text();
    EXPECT_EQ(api_get(ns, "/api/world-attacks"), "[]");

    // The alert is stored by a task of its own after detection, hence the polling.
    std::string alerts;
    auto next_probe = std::chrono::steady_clock::now();
    const bool shown = test::wait_until(
        [&] {
            if (std::chrono::steady_clock::now() >= next_probe) {
                probe_ports(40);
                next_probe = std::chrono::steady_clock::now() + 2s;
            }
            alerts = api_get(ns, "/api/threats/alerts?category=port_scan");
            return has_scan_from_host(alerts, "alerts");
        },
        30s, 200ms);
    ASSERT_TRUE(shown) << alerts << agent.stdout_text();
    auto page = json::parse(alerts);
    ASSERT_TRUE(page);
    EXPECT_GE(*page->find("total")->as_u64(), 1u);

    // The map is read from what the alert task has stored, which may trail the alert list. It shows
    // a source once, with its newest alert: the probes that follow the scan may raise one after it.
    std::string map;
    EXPECT_TRUE(test::wait_until(
        [&] {
            map = api_get(ns, "/api/world-attacks");
            return !categories_from_host(map, nullptr).empty();
        },
        20s, 200ms))
        << map;
    const auto on_map = categories_from_host(map, nullptr);
    ASSERT_EQ(on_map.size(), 1u) << map;
    const auto raised = categories_from_host(api_get(ns, "/api/threats/alerts?limit=1000"), "alerts");
    EXPECT_NE(std::find(raised.begin(), raised.end(), on_map.front()), raised.end()) << map;
    EXPECT_NE(map.find(R"("source":"behavioral")"), std::string::npos) << map;
    agent.kill();
}

}  // namespace
}  // namespace corvantide
