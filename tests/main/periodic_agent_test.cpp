#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "process_monitor/command_snapshot.hpp"
#include "support/agent_process.hpp"
#include "support/paths.hpp"

namespace corvantide {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::TempDir;

// The running agent: every periodic member starts from the service join, the journal writes the
// machine's processes (the agent itself among them) at once, and what is still owed says so.
TEST(PeriodicAgent, MembersStartAndTheJournalWritesTheRunningProcesses) {
    TempDir dir;
    AgentProcess agent({dir.path(), {{"NO_COLOR", "1"}}});
    ASSERT_TRUE(agent.wait_for_output("commandes processus persistées", 60s))
        << agent.stdout_text() << agent.stderr_text();
    // The namespace has no route out: the exchange with the built-in server fails and says so.
    ASSERT_TRUE(agent.wait_for_output("⚠️ Sync VPS échoué: ", 60s)) << agent.stdout_text();
    const std::string out = agent.stdout_text();
    for (const char* line : {"🚀 EtwMonitor démarré", "🔍 Nouveau processus détecté: corvantide-agent (pid=",
                             "📝 Démarrage persistence commandes processus (toutes les 30s)",
                             "🗜️  Démarrage compaction DB (toutes les 24h)", "🗜️  Compaction DB : rien à agréger",
                             "📊 ", "🔄 Sync VPS...", "🌍  0 IPs malveillantes récupérées depuis les feeds"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir.path() / "corvantide.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT process_name, exe_path, command_line, suspicious_flags FROM process_commands "
                                 "WHERE pid = ?",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(stmt, 1, agent.pid());
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const auto column = [&](int i) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        return std::string(t ? t : "");
    };
    process_monitor::ProcessInfo agent_row;
    agent_row.name = column(0);
    agent_row.exe_path = column(1);
    agent_row.command_line = column(2);
    const std::string flags = column(3);
    sqlite3_finalize(stmt);
    EXPECT_EQ(agent_row.name, "corvantide-agent");
    EXPECT_EQ(agent_row.exe_path, std::filesystem::canonical(test::agent_binary()).string());
    // The agent's own flags follow from where the build lies (a clone under /tmp runs it from a
    // folder the journal calls suspect); whatever they are, the row holds them and no other.
    std::string expected = "[";
    for (const std::string_view flag : process_monitor::analyze_process(agent_row))
        expected += (expected.size() > 1 ? ",\"" : "\"") + std::string(flag) + "\"";
    expected += "]";
    EXPECT_EQ(flags, expected) << agent_row.exe_path;
    sqlite3_close(db);
    agent.kill();
}

}  // namespace
}  // namespace corvantide
