// The real agent in a network namespace of its own, treated as a hostile local client would: more
// half-open requests than it has descriptors, a second Host header, a database file planted as a
// link, and a port already taken.

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/agent_process.hpp"
#include "support/netns.hpp"
#include "support/paths.hpp"
#include "support/wait.hpp"

namespace corvantide {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const tcp::endpoint kApi(asio::ip::make_address("127.0.0.1"), 7878);

bool can_run() { return ::geteuid() == 0 && ::access("/usr/bin/ip", X_OK) == 0; }

// Connects to the API from the calling thread's namespace, retrying while the agent starts.
bool connect_api(tcp::socket& socket, std::chrono::seconds limit = 60s) {
    return test::wait_until(
        [&] {
            boost::system::error_code ec;
            socket.close(ec);
            socket.connect(kApi, ec);
            return !ec;
        },
        limit, 50ms);
}

// Sends `request` and reads until the server closes; empty when nothing came within the socket's wait.
std::string request_reply(tcp::socket& socket, const std::string& request) {
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(request), ec);
    if (ec) return {};
    std::string out;
    std::array<char, 4096> buf;
    while (true) {
        const auto n = socket.read_some(asio::buffer(buf), ec);
        if (ec) break;
        out.append(buf.data(), n);
    }
    return out;
}

// The agent inside `ns`, its API listening.
std::unique_ptr<test::AgentProcess> start_agent(const test::VethNamespace& ns, const test::TempDir& dir,
                                                std::optional<unsigned long> max_descriptors = std::nullopt) {
    test::AgentProcess::Options options{
        .workdir = dir.path(), .env = {{"NO_COLOR", "1"}}, .netns = ns.namespace_name()};
    options.max_descriptors = max_descriptors;
    auto agent = std::make_unique<test::AgentProcess>(options);
    bool up = false;
    ns.run_inside([&] {
        asio::io_context io;
        tcp::socket s(io);
        up = connect_api(s);
    });
    EXPECT_TRUE(up) << agent->stdout_text() << agent->stderr_text();
    return agent;
}

// Past its descriptor limit the agent stopped answering anyone: with every descriptor taken by clients
// that never finish a head, accept failed every 100 ms and a normal request timed out.
TEST(ApiBoundsAgent, HalfOpenRequestsPastTheDescriptorLimitThenANormalRequestIsAnswered) {
    if (!can_run()) GTEST_SKIP() << "needs root and ip";
    constexpr unsigned long kAgentLimit = 1024;
    constexpr int kSlow = 1400;  // more than the agent can hold open
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_cur < kSlow + 128) GTEST_SKIP() << "descriptor limit " << own.rlim_cur << " is too low";
    test::VethNamespace ns("sl");
    if (!ns.failure().empty()) GTEST_SKIP() << ns.failure();
    test::TempDir dir;
    auto agent = start_agent(ns, dir, kAgentLimit);

    std::string answer;
    int connected = 0;
    ns.run_inside([&] {
        asio::io_context io;
        std::vector<tcp::socket> slow;
        slow.reserve(kSlow);
        for (int i = 0; i < kSlow; ++i) {
            boost::system::error_code ec;
            slow.emplace_back(io).connect(kApi, ec);
            if (ec) continue;
            ++connected;
            if (i % 2 == 0) asio::write(slow.back(), asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: loc")), ec);
        }
        tcp::socket client(io);
        if (connect_api(client, 10s)) {
            answer = request_reply(client,
                                   "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:7878\r\nConnection: close\r\n\r\n");
        }
    });
    EXPECT_EQ(connected, kSlow);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer << agent->stdout_text();
    // Accept errors, if any, are logged at most once a second.
    const std::string out = agent->stdout_text();
    std::size_t accept_lines = 0;
    for (auto at = out.find("accept failed"); at != std::string::npos; at = out.find("accept failed", at + 1)) {
        ++accept_lines;
    }
    EXPECT_LE(accept_lines, 60u) << out;
    agent->kill();
}

// The guard judged a request by its first Host header: "localhost" then "evil.com" passed.
TEST(ApiBoundsAgent, TwoHostHeadersAreRefused) {
    if (!can_run()) GTEST_SKIP() << "needs root and ip";
    test::VethNamespace ns("hh");
    if (!ns.failure().empty()) GTEST_SKIP() << ns.failure();
    test::TempDir dir;
    auto agent = start_agent(ns, dir);
    struct Case {
        const char* hosts;
        const char* status_line;
    } cases[] = {
        {"Host: localhost\r\nHost: evil.com\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"Host: evil.com\r\nHost: localhost\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"Host: localhost\r\n", "HTTP/1.1 200 OK\r\n"},
    };
    for (const auto& c : cases) {
        std::string answer;
        ns.run_inside([&] {
            asio::io_context io;
            tcp::socket s(io);
            if (connect_api(s, 10s)) {
                answer = request_reply(
                    s, std::string("GET /api/health HTTP/1.1\r\n") + c.hosts + "Connection: close\r\n\r\n");
            }
        });
        EXPECT_TRUE(answer.starts_with(c.status_line)) << c.hosts << answer;
        if (answer.starts_with("HTTP/1.1 400")) {
            EXPECT_TRUE(answer.ends_with("En-tête Host en double")) << answer;
        }
    }
    agent->kill();
}

// A link planted where the database goes was followed: an empty file elsewhere became the database,
// with its journal files created readable by all beside it.
TEST(ApiBoundsAgent, LinkedDatabaseFileIsRefused) {
    if (!can_run()) GTEST_SKIP() << "needs root and ip";
    test::TempDir dir;
    test::TempDir elsewhere;
    const auto target = elsewhere.path() / "planted.db";
    {
        std::ofstream(target.string());
    }
    std::filesystem::create_symlink(target, dir.path() / "corvantide.db");
    test::AgentProcess agent({.workdir = dir.path(), .env = {{"NO_COLOR", "1"}}});
    const auto status = agent.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << agent.stdout_text();
    EXPECT_NE(*status, 0);
    EXPECT_NE(agent.stderr_text().find("symbolic link"), std::string::npos) << agent.stderr_text();
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
    EXPECT_FALSE(std::filesystem::exists(target.string() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(target.string() + "-shm"));
}

// The join's line for the API said "failed to bind 127.0.0.1:7878" and left out why.
TEST(ApiBoundsAgent, TakenPortIsReportedWithItsCause) {
    if (!can_run()) GTEST_SKIP() << "needs root and ip";
    test::VethNamespace ns("bp");
    if (!ns.failure().empty()) GTEST_SKIP() << ns.failure();
    asio::io_context io;
    std::optional<tcp::acceptor> taken;
    ns.run_inside([&] { taken.emplace(io, kApi); });  // the socket stays in the namespace it was made in
    ASSERT_TRUE(taken);
    test::TempDir dir;
    test::AgentProcess agent({.workdir = dir.path(), .env = {{"NO_COLOR", "1"}}, .netns = ns.namespace_name()});
    EXPECT_TRUE(agent.wait_for_output(
        "Service api ended with an error: failed to bind 127.0.0.1:7878: Address already in use", 60s))
        << agent.stdout_text() << agent.stderr_text();
    agent.kill();
}

}  // namespace
}  // namespace corvantide
