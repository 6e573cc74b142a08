/*
 * Runs the real agent in a network namespace of its own and checks that changes made over its HTTP
 * API act on live capture. DNS queries sent from the agent's namespace towards the peer raise
 * alerts, which are read back from the agent's SQLite file, while API requests go to the agent's
 * loopback address. Capture must be ready before the first query, and the whitelist entry must be
 * accepted before the query it should silence. Without root or the ip tool the test is skipped.
 */
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "db/sqlite.hpp"
#include "support/agent_process.hpp"
#include "support/netns.hpp"
#include "support/paths.hpp"
#include "support/wait.hpp"

namespace corvantide {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;

// Two namespaces of our own joined by a veth pair: the agent's (198.18.0.1) and a peer (198.18.0.2).
struct TwoNamespaces {
    TwoNamespaces() {
        // The process id keeps names apart when several test programs run at once, and the short
        // prefixes keep interface names within the kernel's 15 characters.
        const std::string id = std::to_string(::getpid());
        agent = "acA" + id;
        peer = "acB" + id;
        // The chain stops at the first failing command and leaves ok false. Namespaces come first
        // because each veth end is created directly inside one. Loopback starts down in a new
        // namespace and must be brought up, or request() could not reach 127.0.0.1.
        ok = test::run_program({"ip", "netns", "add", agent}) == 0 &&
             test::run_program({"ip", "netns", "add", peer}) == 0 &&
             test::run_program({"ip", "link", "add", "acX" + id, "netns", agent, "type", "veth", "peer", "name",
                                "acY" + id, "netns", peer}) == 0 &&
             test::run_program({"ip", "-n", agent, "addr", "add", "198.18.0.1/24", "dev", "acX" + id}) == 0 &&
             test::run_program({"ip", "-n", peer, "addr", "add", "198.18.0.2/24", "dev", "acY" + id}) == 0 &&
             test::run_program({"ip", "-n", agent, "link", "set", "acX" + id, "up"}) == 0 &&
             test::run_program({"ip", "-n", peer, "link", "set", "acY" + id, "up"}) == 0 &&
             test::run_program({"ip", "-n", agent, "link", "set", "lo", "up"}) == 0;
    }
    // Runs after a partly failed setup too, where deleting a namespace that was not made simply
    // fails. The veth pair goes away with its namespaces.
    ~TwoNamespaces() {
        test::run_program({"ip", "netns", "del", agent});
        test::run_program({"ip", "netns", "del", peer});
    }
    bool ok = false;
    std::string agent, peer;
};

struct Reply {
    // Stays 0 when no connection was made or no complete response could be read, so a check for
    // 200 also catches those.
    int status = 0;
    std::string body;
};

Reply request(const std::string& ns, http::verb verb, const std::string& target, const std::string& body = {}) {
    Reply out;
    test::run_in_named_netns(ns, [&] {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        // The agent may still be starting its listener.
        const bool listening = test::wait_until(
            [&] {
                // A socket whose connect failed is closed before the next try, and connect() then
                // opens it afresh.
                s.close(ec);
                s.connect({asio::ip::make_address("127.0.0.1"), 7878}, ec);
                return !ec;
            },
            10s, 100ms);
        if (!listening) return;
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, "127.0.0.1:7878");
        if (!body.empty()) {
            req.set(http::field::content_type, "application/json");
            req.body() = body;
        }
        // Sets Content-Length from the body, so it must come after the body is filled in.
        req.prepare_payload();
        http::write(s, req, ec);
        boost::beast::flat_buffer buf;
        http::response_parser<http::string_body> parser;
        // Beast limits response bodies by default, and a capture download may be larger than that.
        parser.body_limit(boost::none);
        http::read(s, buf, parser, ec);
        if (ec) return;
        out.status = parser.get().result_int();
        out.body = parser.get().body();
    });
    return out;
}

// A DNS query for `name` from the agent to the peer, port 53.
void dns_query(const std::string& ns, const std::string& name) {
    test::run_in_named_netns(ns, [&] {
        // The explicit length keeps the zero bytes, at which a string built from the bare literal
        // would stop.
        std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
        std::size_t start = 0;
        while (start <= name.size()) {
            const auto dot = name.find('.', start);
            const auto label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            q.push_back(static_cast<char>(label.size()));
            q += label;
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        q += std::string("\x00\x00\x01\x00\x01", 5);
        asio::io_context io;
        asio::ip::udp::socket s(io, asio::ip::udp::v4());
        // Nothing here listens on the peer's port 53 and no reply is awaited: the query just has
        // to cross the interface that the agent captures.
        s.send_to(asio::buffer(q), {asio::ip::make_address("198.18.0.2"), 53});
    });
}

// Waits for a stored dga_domain alert whose threat name mentions `name`.
bool alert_stored(const std::filesystem::path& db_path, const std::string& name, std::chrono::seconds limit) {
    return test::wait_until(
        [&] {
            // A new connection is opened on each try, and a failed open or query counts as "not
            // yet", since the agent may still be creating its database.
            db::Connection::Options options;
            options.path = db_path.string();
            auto conn = db::Connection::open(options);
            if (!conn) return false;
            auto rows = (*conn)->fetch_all("SELECT threat_name FROM threat_alerts WHERE category = 'dga_domain'");
            if (!rows) return false;
            for (const auto& r : *rows) {
                if (r[0].as_text() && r[0].as_text()->find(name) != std::string::npos) return true;
            }
            return false;
        },
        limit, 100ms);
}

TEST(ActionsAgent, WhitelistLevelAndPcapTakeEffectInTheRunningAgent) {
    if (::geteuid() != 0 || ::access("/usr/bin/ip", X_OK) != 0) GTEST_SKIP() << "needs root and ip";
    // Declared before the agent so that it is destroyed after it.
    TwoNamespaces ns;
    if (!ns.ok) GTEST_SKIP() << "cannot make the test namespaces";
    test::TempDir dir;
    test::AgentProcess agent({dir.path(), {{"NO_COLOR", "1"}}, true, ns.agent});
    ASSERT_TRUE(agent.wait_for_output("✅ Capture prête sur interface", 60s))
        << agent.stdout_text() << agent.stderr_text();
    const auto db_path = dir.path() / "corvantide.db";

    // A random-looking name alerts; once whitelisted, another one does not, while a third still does.
    // Sent again until seen: under load the first frames can pass before capture has its filter set.
    bool first_seen = false;
    // Each of up to 30 rounds waits as long as 2 s for the alert, so the agent gets about a
    // minute.
    for (int attempt = 0; attempt < 30 && !first_seen; ++attempt) {
        dns_query(ns.agent, "qzkxjvbnwmplrtyh.com");
        first_seen = alert_stored(db_path, "qzkxjvbnwmplrtyh.com", 2s);
    }
    ASSERT_TRUE(first_seen) << agent.stdout_text();
    auto added = request(ns.agent, http::verb::post, "/api/whitelist",
                         R"({"value":"Xkcdqwvbnmzlpoiu.com","type":"domain"})");
    ASSERT_EQ(added.status, 200) << added.body;
    dns_query(ns.agent, "www.xkcdqwvbnmzlpoiu.com");
    // Sent after the whitelisted name on purpose: once this alert is stored, the earlier query has
    // had its turn, and the missing alert means more than a slow agent.
    dns_query(ns.agent, "hjgfdsamnbvcxzlk.com");
    ASSERT_TRUE(alert_stored(db_path, "hjgfdsamnbvcxzlk.com", 30s)) << agent.stdout_text();
    // Searched without ".com", so an alert naming either the domain or its www form would be
    // found.
    EXPECT_FALSE(alert_stored(db_path, "xkcdqwvbnmzlpoiu", 0s));

    auto level = request(ns.agent, http::verb::put, "/api/config/analysis-level", R"({"level":"high"})");
    EXPECT_EQ(level.body, R"({"level":"high","sampling_ratio":1,"status":"ok"})");
    auto view = request(ns.agent, http::verb::get, "/api/config/analysis-level");
    if (view.status == 200) {
        EXPECT_NE(view.body.find(R"("sampling_ratio":1)"), std::string::npos) << view.body;
    }

    auto dump = request(ns.agent, http::verb::get, "/api/pcap/dump?context=test");
    const auto at = dump.body.find(R"("filename":")");
    ASSERT_NE(at, std::string::npos) << dump.body;
    // The key with its quotes and colon is 12 characters, so the name starts at at + 12 and runs
    // to the next quote. With at = 10 and that quote at 30, it starts at 22 and is 8 long.
    const std::string name = dump.body.substr(at + 12, dump.body.find('"', at + 12) - at - 12);
    auto file = request(ns.agent, http::verb::get, "/api/pcap/download/" + name);
    ASSERT_EQ(file.status, 200);
    const auto saved = dir.path() / "download.pcap";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before tcpdump opens it.
    std::ofstream(saved, std::ios::binary) << file.body;
    // tcpdump exits with 0 if it could read the file as a capture, which checks the format without
    // comparing packets. -n avoids name lookups.
    EXPECT_EQ(test::run_program({"tcpdump", "-nr", saved.string()}), 0);
    agent.kill();
}

}  // namespace
}  // namespace corvantide
