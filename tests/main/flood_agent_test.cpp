// The real agent watching the far end of a veth pair while the test sends frames into it from the near
// end: a SYN flood must reach the detector, and frames the kernel had to drop must be reported.
// Needs root; skipped otherwise.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "support/agent_process.hpp"
#include "support/frame_injector.hpp"
#include "support/frames.hpp"
#include "support/netns.hpp"
#include "support/paths.hpp"

namespace corvantide {
namespace {

using namespace std::chrono_literals;
using test::VethNamespace;

// Stored alerts of `category` towards `port`, as "src_ip|severity" texts.
std::vector<std::string> stored_alerts(const std::filesystem::path& dir, const std::string& category, int port) {
    std::vector<std::string> out;
    db::Connection::Options options;
    options.path = (dir / "corvantide.db").string();
    auto conn = db::Connection::open(options);
    if (!conn) return out;
    const db::Value params[] = {category, port};
    auto rows = (*conn)->fetch_all("SELECT src_ip, severity FROM threat_alerts WHERE category = ? AND dst_port = ?",
                                   params);
    if (rows)
        for (const auto& r : *rows) out.push_back(*r[0].as_text() + "|" + *r[1].as_text());
    return out;
}

// Sends SIGCONT on every way out, so a failed assertion never leaves the agent stopped.
struct Stopped {
    explicit Stopped(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
    ~Stopped() { resume(); }
    void resume() {
        if (pid > 0) ::kill(pid, SIGCONT);
        pid = -1;
    }
    pid_t pid;
};

TEST(FloodAgent, SynFloodToAClosedPortIsDetectedAndKernelLossIsReported) {
    if (::geteuid() != 0 || ::access("/usr/bin/ip", X_OK) != 0) GTEST_SKIP() << "needs root and ip";
    VethNamespace ns;
    if (!ns.failure().empty()) GTEST_SKIP() << ns.failure();
    test::TempDir dir;
    test::AgentProcess agent({dir.path(), {{"NO_COLOR", "1"}}, true, ns.namespace_name()});
    ASSERT_TRUE(agent.wait_for_output("✅ Capture prête sur interface", 60s))
        << agent.stdout_text() << agent.stderr_text();

    test::FrameInjector wire(ns.host_interface());
    ASSERT_EQ(wire.failure(), "");

    // 5,000 SYNs a second from one address to a port nothing listens on. The channel may open a
    // moment after the ready line, so the flood goes on in 1-s rounds until the alert is stored.
    constexpr int kClosedPort = 9999;
    std::vector<std::string> floods;
    std::size_t round = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         floods.empty() && std::chrono::steady_clock::now() < deadline; ++round) {
        const std::size_t sent = wire.send(5000, 5000, [&](std::size_t i) {
            return test::tcp_frame(VethNamespace::kHostAddress,
                                   static_cast<std::uint16_t>(20000 + (round * 5000 + i) % 40000),
                                   VethNamespace::kPeerAddress, kClosedPort, 0x02);
        });
        ASSERT_EQ(sent, 5000u);
        floods = stored_alerts(dir.path(), "flood", kClosedPort);
    }
    ASSERT_FALSE(floods.empty()) << agent.stdout_text();
    EXPECT_EQ(floods.front(), std::string(VethNamespace::kHostAddress) + "|critical");
    EXPECT_EQ(floods.size(), 1u) << "one alert per flood while its key is fresh";

    // The agent stops reading while frames keep coming: far more than its 64 MiB kernel ring holds.
    // What the ring could not take is the kernel's loss, reported in the next 5-s line.
    EXPECT_EQ(agent.stdout_text().find("📉 Capture:"), std::string::npos) << "no loss before the overflow";
    {
        Stopped paused(agent.pid());
        const test::Frame filler(1500, 0x5a);
        const std::size_t sent = wire.send(120000, 0, [&](std::size_t) { return test::ethernet(0x88b5, filler); });
        ASSERT_EQ(sent, 120000u);
    }
    ASSERT_TRUE(agent.wait_for_output("📉 Capture:", 30s)) << agent.stdout_text();
    const std::string out = agent.stdout_text();
    const std::string prefix = "WARN corvantide_agent::capture: 📉 Capture: ";
    const auto at = out.find(prefix);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
    unsigned long total = 0, kernel = 0, ours = 0;
    int end = 0;
    ASSERT_EQ(
        std::sscanf(line.c_str(), "%lu trames perdues en 5 s (noyau: %lu, agent: %lu)%n", &total, &kernel, &ours, &end),
        3)
        << line;
    EXPECT_EQ(static_cast<std::size_t>(end), line.size()) << line;
    EXPECT_GT(kernel, 10000u) << "the ring overflowed by tens of thousands of frames";
    EXPECT_EQ(total, kernel + ours);
    EXPECT_LT(total, 120000u);
    agent.kill();
}

}  // namespace
}  // namespace corvantide
