/*
 * Runs the agent program in a temporary directory and judges its startup from outside, by exit
 * status, output, files and HTTP answers. One test makes the database impossible to open and
 * expects an early end. The others wait for the last expected startup line before they check
 * anything else, and kill the agent at the end because it keeps running.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/paths.hpp"
#include "support/wait.hpp"

namespace corvantide {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::lines_in_order;
using test::TempDir;

TEST(Startup, DatabaseThatCannotBeCreatedEndsWithTheReportAndStatusOne) {
    TempDir dir;
    // A directory named like the database file: the open fails even for root.
    std::filesystem::create_directory(dir.path() / "corvantide.db");
    AgentProcess agent({dir.path(), {{"NO_COLOR", "1"}}});
    auto status = agent.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "agent did not exit";
    EXPECT_EQ(*status, 1);
    // rfind with position 0 can only match at the start, so stderr must begin with the prefix.
    EXPECT_EQ(agent.stderr_text().rfind("Error: ", 0), 0u) << agent.stderr_text();
    EXPECT_NE(agent.stderr_text().find("unable to open database file"), std::string::npos) << agent.stderr_text();
    // Only the start message reached the log.
    const std::string out = agent.stdout_text();
    EXPECT_NE(out.find("🚀 Corvantide Agent démarrage..."), std::string::npos) << out;
    EXPECT_EQ(out.find("✅"), std::string::npos) << out;
}

TEST(Startup, FirstStartLogsTheStepsInOrderAndKeepsServing) {
    TempDir dir;
    AgentProcess agent({dir.path(), {{"NO_COLOR", "1"}}});
    const std::vector<std::string> expected = {
        "🚀 Corvantide Agent démarrage...",
        "✅ Base de données prête",
        "✅ Profil chargé: Domestic (analysis_level=medium)",
        "✅ 0 signatures chargées",
        "✅ Pare-feu initialisé",
        "✅ Threat Intel initialisé",
        "✅ Baseline store prêt (0 endpoints en cache)",
        "🔔 Notification manager: enabled=false, webhook=false, email=false",
        "📋 Default playbook rules inserted",
    };
    ASSERT_TRUE(agent.wait_for_output(expected.back(), 60s)) << agent.stdout_text() << agent.stderr_text();
    EXPECT_EQ(lines_in_order(agent.stdout_text(), expected), expected);
    // An empty result means the process was still running when the 500 ms ended.
    EXPECT_FALSE(agent.wait_exit(500ms).has_value()) << "the agent must keep serving";
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "corvantide.db"));
    // The database is the owner's alone.
    auto perms = std::filesystem::status(dir.path() / "corvantide.db").permissions();
    // Keeps only the group and other bits: mode 0600 leaves 0 and passes, 0644 leaves 044 and
    // fails.
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    agent.kill();
}

}  // namespace
}  // namespace corvantide

namespace corvantide {
namespace {

// Runs curl inside the agent's own network namespace; returns the status line and body.
std::string curl_in_agent_namespace(const AgentProcess& agent, const std::string& args) {
    std::string cmd = "nsenter -t " + std::to_string(agent.pid()) + " -n curl -s -m 10 -i " + args + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

TEST(Startup, ServesTheDashboardAndGuardsTheApiOnceStarted) {
    if (::geteuid() != 0 || std::system("command -v nsenter >/dev/null && command -v curl >/dev/null") != 0) {
        GTEST_SKIP() << "needs root, nsenter and curl to reach the agent's private network namespace";
    }
    TempDir dir;
    AgentProcess agent({dir.path(), {{"NO_COLOR", "1"}}});
    ASSERT_TRUE(agent.wait_for_output("📋 Default playbook rules inserted", 60s)) << agent.stdout_text();
    std::string page;
    // The startup line alone does not show that the port accepts connections, so the request is
    // repeated; page keeps the last answer for the checks below.
    const bool served = test::wait_until(
        [&] {
            page = curl_in_agent_namespace(agent, "http://127.0.0.1:7878/");
            return page.find("HTTP/1.1 200") != std::string::npos;
        },
        30s, 100ms);
    EXPECT_TRUE(served) << page;
    EXPECT_NE(page.find("<div id=\"root\">"), std::string::npos) << page;
    // The connection still goes to the loopback address; only the Host header names another site.
    std::string foreign = curl_in_agent_namespace(agent, "-H 'Host: example.com' http://127.0.0.1:7878/api/threats");
    EXPECT_NE(foreign.find("HTTP/1.1 403"), std::string::npos) << foreign;
    agent.kill();
}

}  // namespace
}  // namespace corvantide
