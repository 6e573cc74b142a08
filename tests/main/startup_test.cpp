#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/paths.hpp"

namespace corvantide {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::TempDir;

// Lines of `out` that hold one of `wanted`, in the order they appear.
std::vector<std::string> lines_in_order(const std::string& out, const std::vector<std::string>& wanted) {
    std::vector<std::string> seen;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        for (const auto& w : wanted) {
            if (line.find(w) != std::string::npos) seen.push_back(w);
        }
        pos = end + 1;
    }
    return seen;
}

TEST(Startup, DatabaseThatCannotBeCreatedEndsWithTheReportAndStatusOne) {
    TempDir dir;
    // A directory named like the database file: the open fails even for root.
    std::filesystem::create_directory(dir.path() / "corvantide.db");
    AgentProcess agent({dir.path(), {{"NO_COLOR", "1"}}});
    auto status = agent.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "agent did not exit";
    EXPECT_EQ(*status, 1);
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
    EXPECT_FALSE(agent.wait_exit(500ms).has_value()) << "the agent must keep serving";
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "corvantide.db"));
    // The database is the owner's alone.
    auto perms = std::filesystem::status(dir.path() / "corvantide.db").permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    agent.kill();
}

}  // namespace
}  // namespace corvantide
