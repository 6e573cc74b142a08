#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/paths.hpp"
#include "support/wait.hpp"

namespace corvantide::platform {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, OutputsAndExitStatus) {
    struct Case {
        std::vector<std::string> argv;
        std::optional<int> exit_code;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"sh", "-c", "printf 'a\\nb\\n'"}, 0, "a\nb\n", ""},
        {{"sh", "-c", "echo oops >&2; exit 3"}, 3, "", "oops\n"},
        // Arguments reach the program as they are: no shell reads them.
        {{"printf", "%s|", "; rm -rf /", "$(id)", "a b"}, 0, "; rm -rf /|$(id)|a b|", ""},
    };
    for (const auto& c : cases) {
        auto r = run_child(c.argv);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->exit_code, c.exit_code) << c.argv.back();
        EXPECT_EQ(r->output, c.out);
        EXPECT_EQ(r->error_output, c.err);
        EXPECT_EQ(r->succeeded(), c.exit_code == 0);
    }
}

TEST(ChildProcess, MissingProgramIsAnError) {
    auto r = run_child({"corvantide-no-such-tool"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("corvantide-no-such-tool"), std::string::npos);
    EXPECT_FALSE(run_child({}));
    EXPECT_FALSE(find_on_path("corvantide-no-such-tool"));
    EXPECT_TRUE(find_on_path("sh"));
}

TEST(ChildProcess, TimeoutKillsTheWholeGroup) {
    ChildOptions options;
    options.timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    // The grandchild holds the pipe open; only killing the group ends the wait.
    auto r = run_child({"sh", "-c", "sleep 30 & sleep 30; echo never"}, options);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->exit_code);
    EXPECT_FALSE(r->succeeded());
    EXPECT_EQ(r->output, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ChildProcess, StopRequestKills) {
    std::stop_source stop;
    ChildOptions options;
    options.stop = stop.get_token();
    // Asked once the child shows it runs, so the stop meets a live child rather than one not yet started.
    options.on_output = [&](std::string_view) { stop.request_stop(); };
    const auto start = std::chrono::steady_clock::now();
    auto r = run_child({"sh", "-c", "echo up; exec sleep 30"}, options);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->stopped);
    EXPECT_FALSE(r->succeeded());
    EXPECT_EQ(r->output, "up\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A child that closed its output and error early but keeps running is still killed, at the deadline
// or on a stop, once the pipes no longer wake the wait.
TEST(ChildProcess, AChildThatClosedItsPipesIsStillKilled) {
    struct Case {
        const char* name;
        bool stop;
    };
    for (const Case c : {Case{"deadline", false}, Case{"stop", true}}) {
        std::stop_source stop;
        ChildOptions options;
        options.timeout = c.stop ? 60s : 300ms;
        options.stop = stop.get_token();
        if (c.stop) options.on_output = [&](std::string_view) { stop.request_stop(); };
        const auto start = std::chrono::steady_clock::now();
        auto r = run_child({"sh", "-c", "echo up; exec >&- 2>&-; exec sleep 30"}, options);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->timed_out, !c.stop) << c.name;
        EXPECT_EQ(r->stopped, c.stop) << c.name;
        EXPECT_EQ(r->signal, SIGKILL) << c.name;
        EXPECT_FALSE(r->exit_code) << c.name;
        EXPECT_EQ(r->output, "up\n") << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.name;
    }
}

TEST(ChildProcess, OutputBeyondTheBoundIsCutButDrained) {
    ChildOptions options;
    options.max_output = 1000;
    std::size_t seen = 0;
    options.on_output = [&](std::string_view piece) { seen += piece.size(); };
    auto r = run_child({"sh", "-c", "head -c 5000000 /dev/zero; echo done >&2"}, options);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_TRUE(r->truncated);
    EXPECT_EQ(r->output.size(), 1000U);
    EXPECT_EQ(seen, 5000000U);
    EXPECT_EQ(r->error_output, "done\n");
}

TEST(ChildProcess, InputIsWrittenThenClosed) {
    ChildOptions options;
    options.input = std::string(300000, 'x') + "\nend\n";
    auto r = run_child({"tail", "-n", "1"}, options);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, "end\n");
}

// The process's state letter from /proc/<pid>/stat; 0 when the process is gone.
char process_state(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(ChildProcess, StartsWithTheStandardDescriptorsOnlyInAGroupOfItsOwn) {
    // Descriptors of ours that would be inherited across exec: one opened without close-on-exec, and one
    // that sits where a closed standard descriptor leaves a gap.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // The shell lists its own descriptors and names its process group.
    auto r = run_child({"sh", "-c", "ls /proc/$$/fd | tr '\\n' ' '; echo; echo $$; cut -d' ' -f5 /proc/$$/stat"});
    ::close(leaked);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ASSERT_TRUE(r) << r.error().message();
    std::istringstream lines(r->output);
    std::string fds, pid, group;
    std::getline(lines, fds);
    std::getline(lines, pid);
    std::getline(lines, group);
    EXPECT_EQ(fds, "0 1 2 ") << r->output;
    EXPECT_EQ(group, pid) << r->output;
}

TEST(ChildProcess, StartFailuresCarryTheSystemsText) {
    const test::TempDir dir;
    const auto plain = dir.path() / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\n";
    std::filesystem::permissions(plain, std::filesystem::perms::owner_read);
    const std::pair<std::string, std::string> cases[] = {
        {plain.string(), "Permission denied"},
        {(dir.path() / "absent").string(), "No such file or directory"},
        {"corvantide-no-such-tool", "No such file or directory"},
    };
    for (const auto& [program, cause] : cases) {
        SCOPED_TRACE(program);
        auto r = run_child({program});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "failed to start " + program + ": " + cause);
        ASSERT_FALSE(r.error().causes().empty());
        EXPECT_EQ(r.error().causes().front(), cause);
    }
}

TEST(ChildProcess, EndingRunningChildrenEndsTheirGroups) {
    std::atomic<bool> named{false};
    std::optional<core::Result<ChildResult>> result;
    std::thread runner([&] {
        ChildOptions options;
        options.timeout = 60s;
        options.on_output = [&](std::string_view) { named = true; };
        result = run_child({"sh", "-c", "sleep 60 & echo $$ $!; wait"}, options);
    });
    // Once the shell has named itself and the process it started, both run.
    (void)test::wait_until([&] { return named.load(); }, 30s);
    end_running_children();
    runner.join();
    ASSERT_TRUE(named);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->signal, SIGKILL);
    EXPECT_FALSE((*result)->timed_out);
    std::istringstream names((*result)->output);
    std::string leader, helper;
    names >> leader >> helper;
    ASSERT_FALSE(helper.empty()) << (*result)->output;
    // Gone, or a zombie waiting for whoever adopted it: the kill is delivered, not waited for, so a
    // loaded machine may show the helper running for a moment.
    char state = 0;
    const bool ended = test::wait_until(
        [&] {
            state = process_state(helper);
            return state == 0 || state == 'Z';
        },
        10s);
    EXPECT_TRUE(ended) << state;
}

}  // namespace
}  // namespace corvantide::platform
