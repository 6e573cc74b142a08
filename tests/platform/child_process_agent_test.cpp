// The real agent with a tool that takes its time: the tool runs with nothing of the agent's but its three
// standard descriptors, in a group of its own, and does not outlive the agent, whether the agent stops on
// SIGTERM or is killed outright; a new agent then serves at once. Needs root (a network namespace of the
// test's own that outlives each agent); skipped otherwise.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/netns.hpp"
#include "support/netns_http.hpp"
#include "support/paths.hpp"
#include "support/wait.hpp"

namespace corvantide {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kApiLine = "🌐 Corvantide — interface et API";

// A `traceroute` that notes its pid and then sleeps in its place (exec keeps the pid and drops the
// shell's own descriptor on the script).
class SlowTracer {
public:
    SlowTracer() {
        const fs::path tool = dir_.path() / "traceroute";
        std::ofstream(tool) << "#!/bin/sh\n"
                               "d=$(dirname \"$0\")\n"
                               "echo $$ > \"$d/pid.part\" && mv \"$d/pid.part\" \"$d/pid\"\n"
                               "exec sleep 120\n";
        fs::permissions(tool, fs::perms::owner_all);
    }
    std::string path_entry() const { return dir_.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"; }
    // The pid of the running tool, once it has started.
    std::optional<std::string> pid(std::chrono::seconds limit) const {
        std::string found;
        test::wait_until(
            [&] {
                std::ifstream in(dir_.path() / "pid");
                return static_cast<bool>(std::getline(in, found)) && !found.empty();
            },
            limit, 50ms);
        if (found.empty()) return std::nullopt;
        return found;
    }

private:
    test::TempDir dir_;
};

// The process's state letter from /proc/<pid>/stat; 0 when it is gone.
char process_state(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

std::string process_group(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string state, parent, group;
    fields >> state >> parent >> group;
    return group;
}

std::set<std::string> descriptors(const std::string& pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd", ec)) out.insert(entry.path().filename());
    return out;
}

// The agent's descriptors (above the standard three) that exec would hand on: those whose flags lack
// close-on-exec, each with what it is. One that a library holds for a moment only (the socket pair of
// a name lookup on a loaded machine) is gone at a later look, or is another object under the same
// number: asked again until none of the first look's is left, for at most a few seconds, and what
// stayed all along is the answer.
std::set<std::string> inheritable(const std::string& pid) {
    auto lacking = [&] {
        std::set<std::string> out;
        for (const std::string& fd : descriptors(pid)) {
            if (fd == "0" || fd == "1" || fd == "2") continue;
            std::ifstream info("/proc/" + pid + "/fdinfo/" + fd);
            for (std::string line; std::getline(info, line);) {
                if (!line.starts_with("flags:")) continue;
                const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
                std::error_code ec;
                const auto what = fs::read_symlink("/proc/" + pid + "/fd/" + fd, ec);
                if ((flags & 02000000UL) == 0) out.insert(fd + " " + what.string());
            }
        }
        return out;
    };
    std::set<std::string> lasting = lacking();
    (void)test::wait_until(
        [&] {
            std::set<std::string> still;
            for (const auto& fd : lacking()) {
                if (lasting.contains(fd)) still.insert(fd);
            }
            lasting = std::move(still);
            return lasting.empty();
        },
        4s, 100ms);
    return lasting;
}

// Ended: gone, or a zombie that whoever adopted it has not reaped yet.
bool ended(const std::string& pid) {
    return test::wait_until(
        [&] {
            const char s = process_state(pid);
            return s == 0 || s == 'Z';
        },
        10s, 50ms);
}

bool can_run() { return ::geteuid() == 0 && ::access("/usr/bin/ip", X_OK) == 0; }

struct ToolRun {
    // A tool left behind by a failing run is not left running after the test.
    ~ToolRun() {
        if (tool && process_state(*tool) != 0) {
            ::kill(-std::stoi(*tool), SIGKILL);
            ::kill(std::stoi(*tool), SIGKILL);
        }
    }
    std::optional<std::string> tool;
    test::VethNamespace ns{"ch"};
    test::TempDir first_dir;
    test::TempDir second_dir;
    SlowTracer tracer;
    std::string netns_path() const { return "/var/run/netns/" + ns.namespace_name(); }
    test::AgentProcess::Options options(const fs::path& dir) const {
        return {dir, {{"NO_COLOR", "1"}, {"PATH", tracer.path_entry()}}, true, ns.namespace_name()};
    }
};

// Asks for a trace the slow tool will never finish, from a thread of its own: the answer comes only
// when the agent ends, if at all.
std::jthread ask_for_a_trace(const std::string& netns) {
    return std::jthread([netns] { (void)test::http_in_netns(netns, "GET", "/api/traceroute/198.18.0.77", 30s); });
}

TEST(ChildProcessAgent, ATermStopEndsTheToolAndTheNextAgentServesAtOnce) {
    if (!can_run()) GTEST_SKIP() << "needs root and ip";
    ToolRun s;
    if (!s.ns.failure().empty()) GTEST_SKIP() << s.ns.failure();
    test::AgentProcess first(s.options(s.first_dir.path()));
    ASSERT_TRUE(first.wait_for_output(kApiLine, 60s)) << first.stdout_text() << first.stderr_text();
    std::jthread trace = ask_for_a_trace(s.netns_path());
    s.tool = s.tracer.pid(60s);
    const auto& tool = s.tool;
    ASSERT_TRUE(tool) << "the tool never started\n" << first.stdout_text();

    // The tool itself, once the shell has handed over to it.
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::ifstream comm("/proc/" + *tool + "/comm");
            std::string name;
            return std::getline(comm, name) && name == "sleep";
        },
        10s, 20ms));
    // Nothing of the agent's: not its listening socket, its database, its capture or its pipes. The
    // kernel gives the program its name a moment before exec closes the close-on-exec descriptors
    // (the start's report pipe), so a loaded machine can show that pipe still open: a descriptor
    // handed on would stay, one on its way out goes.
    const std::set<std::string> standard{"0", "1", "2"};
    (void)test::wait_until([&] { return descriptors(*tool) == standard; }, 5s, 20ms);
    EXPECT_EQ(descriptors(*tool), standard);
    EXPECT_EQ(process_group(*tool), *tool);
    // And the agent's own descriptors, the trace request's connection among them, are close-on-exec.
    const auto handed_on = inheritable(std::to_string(first.pid()));
    EXPECT_TRUE(handed_on.empty()) << [&] {
        std::string text;
        for (const auto& fd : handed_on) text += fd + "\n";
        return text;
    }();

    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    const auto status = first.wait_exit(15s);
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0) << first.stdout_text() << first.stderr_text();
    EXPECT_TRUE(ended(*tool)) << "the tool outlived the agent";
    trace.join();

    test::AgentProcess second(s.options(s.second_dir.path()));
    ASSERT_TRUE(second.wait_for_output(kApiLine, 60s)) << second.stdout_text();
    const auto reply = test::http_in_netns(s.netns_path(), "GET", "/api/firewall/policies", 30s);
    ASSERT_TRUE(reply) << second.stdout_text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(second.stdout_text().find("failed to bind"), std::string::npos) << second.stdout_text();
}

TEST(ChildProcessAgent, AToolDoesNotOutliveAnAgentKilledOutright) {
    if (!can_run()) GTEST_SKIP() << "needs root and ip";
    ToolRun s;
    if (!s.ns.failure().empty()) GTEST_SKIP() << s.ns.failure();
    test::AgentProcess agent(s.options(s.first_dir.path()));
    ASSERT_TRUE(agent.wait_for_output(kApiLine, 60s)) << agent.stdout_text() << agent.stderr_text();
    std::jthread trace = ask_for_a_trace(s.netns_path());
    s.tool = s.tracer.pid(60s);
    const auto& tool = s.tool;
    ASSERT_TRUE(tool) << "the tool never started\n" << agent.stdout_text();

    // SIGKILL to the agent's own process group, which the tool is not in: only its parent-death signal
    // can end it.
    agent.kill();
    EXPECT_TRUE(ended(*tool)) << "the tool outlived the agent";
    trace.join();
}

}  // namespace
}  // namespace corvantide
