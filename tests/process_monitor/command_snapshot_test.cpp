/*
 * Checks the suspicion flags given to a process and the snapshot that keeps process details
 * between refreshes. The flags are tested as a table of processes with their expected lists. The
 * snapshot is tested on a fake process table that counts detail reads, so the tests can see when
 * kept details were used.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_platform.hpp"
#include "process_monitor/command_snapshot.hpp"

namespace corvantide::process_monitor {
namespace {

// The flags are compared byte for byte, accents included, so a reworded text in the analysis has
// to be changed here too.
constexpr std::string_view kLotl = "LOTL (Living Off The Land)";
constexpr std::string_view kBase64 = "Encodage Base64 détecté";
constexpr std::string_view kWeb = "Téléchargement depuis le web";
constexpr std::string_view kNet = "Pattern réseau suspect";
constexpr std::string_view kObf = "Possible obfuscation";
constexpr std::string_view kDir = "Exécution depuis répertoire suspect";

// The whole list is compared, so each case also checks that no other flag appears, that none comes
// twice and that the order is fixed.
TEST(ProcessAnalysis, IndicatorTable) {
    struct Case {
        const char* name;
        std::string process;
        std::string command;
        std::string exe;
        std::vector<std::string_view> flags;
    };
    // Several cases stand on either side of a limit: three carets pass and four are flagged, and
    // "-e" counts only with its blank, so "-ExecutionPolicy" is no encoding. The Kelvin sign
    // lower-cases to a plain k, which turns its command into "socket".
    const Case cases[] = {
        {"nothing", "bash", "bash -l", "/usr/bin/bash", {}},
        {"encoded PowerShell",
         "PowerShell.EXE",
         "powershell -enc SQBFAFgA",
         "C:\\Windows\\powershell.exe",
         {kLotl, kBase64}},
        {"execution policy is no encoding", "powershell.exe", "powershell -ExecutionPolicy Bypass", "", {kLotl}},
        {"name ending in a tool name", "xcmd.exe", "xcmd", "", {kLotl}},
        {"tool without its .exe", "CMD", "cmd /c dir", "", {kLotl}},
        {"a name that only begins like a tool", "cmdline-tool", "cmdline-tool", "", {}},
        {"wscript", "wscript", "wscript x.js", "", {kLotl}},
        {"-e with its blank", "pwsh", "pwsh -e abc", "", {kLotl, kBase64}},
        {"base64 word", "sh", "echo x | base64 -d", "/bin/sh", {kBase64}},
        {"web download", "sh", "curl -o /tmp/x http://198.18.0.1/x", "/bin/sh", {kWeb}},
        {"wget and a socket", "python3", "python3 -c 'import socket' ; wget x", "/usr/bin/python3", {kWeb, kNet}},
        {"upper-case tcpclient", "x", "New-Object System.Net.Sockets.TCPClient", "", {kNet}},
        {"three carets", "x", "a^b^c^d", "", {}},
        {"four carets", "x", "a^b^c^d^e", "", {kObf}},
        {"one backtick", "x", "a`b", "", {kObf}},
        {"two folders match once", "x", "x", "C:\\Users\\me\\AppData\\Local\\Temp\\x.exe", {kDir}},
        {"Linux /tmp", "x", "x", "/tmp/x/run", {kDir}},
        {"Linux /var/tmp", "x", "x", "/var/tmp/run", {kDir}},
        {"Linux downloads, any case", "x", "x", "/home/me/Downloads/run", {kDir}},
        {"a folder name inside another word", "x", "x", "/opt/tmpfiles/run", {}},
        {"Unicode lower-casing (Kelvin sign)", "x", "open a soc\u212Aet", "", {kNet}},
        {"all six in order",
         "cmd.exe",
         "curl x | base64 ; socket ; a`b",
         "/tmp/cmd.exe",
         {kLotl, kBase64, kWeb, kNet, kObf, kDir}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessInfo p;
        p.name = c.process;
        p.command_line = c.command;
        p.exe_path = c.exe;
        EXPECT_EQ(analyze_process(p), c.flags);
    }
}

TEST(CommandSnapshot, DetailsAreReadOncePerProcessAndAfreshForAReusedPid) {
    auto table = std::make_shared<test::FakeProcessTable>();
    // The last argument is the start time. Together with the pid it tells one process from a later
    // one that got the same number.
    auto& p = table->add(10, "old", "/usr/bin/old", {"old", "--a"}, 100);
    p.cwd = "/home/me";
    table->add(11, "other", "/usr/bin/other", {"other"}, 100);
    CommandSnapshot snapshot(table);
    ::testing::internal::CaptureStdout();
    auto first = snapshot.refresh();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("📊 2 processus capturés"), std::string::npos) << out;
    EXPECT_NE(out.find("corvantide_agent::process_monitor"), std::string::npos) << out;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].name, "old");
    EXPECT_EQ(first[0].command_line, "old --a");
    EXPECT_EQ(first[0].working_dir, "/home/me");
    EXPECT_EQ(first[0].parent_pid, 1u);
    EXPECT_FALSE(first[0].username);
    EXPECT_FALSE(first[1].working_dir);

    // Taken after the first refresh, so any further detail read shows up as a difference.
    const int reads = table->detail_reads;
    auto second = snapshot.refresh();
    EXPECT_EQ(table->detail_reads, reads);
    EXPECT_EQ(second, first);  // copies, first-seen times included

    // Pid 10 is handed to a new process; pid 11 ends.
    table->add(10, "new", "/usr/bin/new", {"new", "--b"}, 200);
    // Pid 11 has to leave the result and the kept details as well.
    table->processes.erase(11);
    auto third = snapshot.refresh();
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].name, "new");
    EXPECT_EQ(third[0].command_line, "new --b");
    // The old process had a working directory and the new one has none, so an empty value shows
    // that nothing was carried over.
    EXPECT_FALSE(third[0].working_dir);
    // Only the new pid 10 is left, so neither ended process keeps an entry.
    EXPECT_EQ(snapshot.cached(), 1u);
}

}  // namespace
}  // namespace corvantide::process_monitor
