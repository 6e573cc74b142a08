#include "platform/child_process.hpp"

#include <chrono>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvantide::platform
