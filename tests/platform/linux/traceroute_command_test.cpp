/*
 * Checks the conversion of traceroute output into tracert-style hop lines, and the running of the
 * tool under a deadline and an output limit. The conversion is tested on literal text. The runs
 * start a small shell script in the tool's place, so each test picks the output, exit status and
 * timing, and expects the converted lines back.
 */
#include "platform/linux/traceroute_command.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "support/paths.hpp"

namespace corvantide::platform::linux_impl {
namespace {

using namespace std::chrono_literals;

TEST(TracerouteCommand, HopLinesInTracertForm) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The hop number is padded to three columns and the times move ahead of the address. When two
    // addresses answer for a hop, the first is kept. Hop numbers 0 and 256 are refused, and "1e3"
    // is no time, so hop 4 keeps its address alone. Words that are neither time nor address are
    // dropped.
    const std::vector<Case> cases = {
        {"traceroute to 198.18.1.2 (198.18.1.2), 10 hops max, 60 byte packets\n", ""},
        {" 1  198.18.0.2  0.572 ms  0.011 ms  0.007 ms\n", "  1  0.572ms  0.011ms  0.007ms  198.18.0.2\n"},
        {" 2  * * *\n", "  2  *  *  *  Request timed out.\n"},
        {" 1  198.18.0.2  0.045 ms !N * *\n", "  1  0.045ms  *  *  198.18.0.2\n"},
        {" 3  10.0.0.1  1.000 ms 10.0.0.5  2.000 ms  3.000 ms\n", "  3  1.000ms  2.000ms  3.000ms  10.0.0.1\n"},
        {"10  2001:db8::1  4.100 ms  4.200 ms  4.300 ms\n", " 10  4.100ms  4.200ms  4.300ms  2001:db8::1\n"},
        // Nothing the tool would print as a hop line.
        {"garbage 1 2 3\n0  8.8.8.8  1.0 ms\n256  8.8.8.8  1.0 ms\n 4  8.8.8.8  1e3 ms\n", "  4  8.8.8.8\n"},
        {" 5  ; rm -rf /  $(id)  1.0 ms\n", "  5  1.0ms  Request timed out.\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(tracert_lines(c.in, false), c.out) << c.in;
}

TEST(TracerouteCommand, LastLineWithoutItsEndIsDroppedWhenTheOutputWasCut) {
    // A cut address can still read as another one: "10.0.0.12" cut to "10.0.0.1".
    const std::string out = " 1  10.0.0.5  1.0 ms\n 2  10.0.0.1";
    EXPECT_EQ(tracert_lines(out, true), "  1  1.0ms  10.0.0.5\n");
    EXPECT_EQ(tracert_lines(out, false), "  1  1.0ms  10.0.0.5\n  2  10.0.0.1\n");
    EXPECT_EQ(tracert_lines(" 2  10.0.0.1", true), "");
}

class StandIn {
public:
    explicit StandIn(const std::string& body) : path_(dir_.path() / "traceroute") {
        // The temporary stream closes at the end of this statement; Linux refuses to execute a
        // file still open for writing.
        std::ofstream(path_) << "#!/bin/sh\n" << body;
        ::chmod(path_.c_str(), 0700);
    }
    std::string path() const { return path_.string(); }
    std::filesystem::path dir() const { return dir_.path(); }

private:
    // Declared before path_, which is built from it.
    test::TempDir dir_;
    std::filesystem::path path_;
};

TEST(TracerouteCommand, RunsTheToolWithOptionsEndedBeforeTheTarget) {
    // Records its arguments, each ended by a bar. The error output and exit status 1 must neither
    // fail the run nor reach the lines.
    StandIn tool(
        "printf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\n"
        "echo ' 1  198.18.0.2  0.5 ms  0.4 ms  0.3 ms'\necho 'oops' >&2\nexit 1\n");
    TraceRequest request;
    request.target = "198.18.1.2";
    auto out = TracerouteCommand(tool.path()).run(request);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->lines, "  1  0.5ms  0.4ms  0.3ms  198.18.0.2\n");
    std::ifstream args(tool.dir() / "args");
    std::string text((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "-n|-m|10|-w|4|-q|3|--|198.18.1.2|");
}

TEST(TracerouteCommand, DeadlineKillsTheToolAndKeepsItsWholeLines) {
    // exec makes sleep take over the shell's process; as a child it could outlive a killed shell
    // and hold the output open.
    StandIn tool("echo ' 1  198.18.0.2  0.5 ms'\nprintf ' 2  198.18.1'\nexec sleep 30\n");
    TraceRequest request;
    request.target = "198.18.1.2";
    request.deadline = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto out = TracerouteCommand(tool.path()).run(request);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->lines, "  1  0.5ms  198.18.0.2\n");
    // Well above the 300 ms deadline for slow machines, yet far below the 30 second sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(TracerouteCommand, OutputOfMegabytesIsBounded) {
    StandIn tool("yes ' 1  198.18.0.2  0.5 ms' | head -c 20000000\n");
    TraceRequest request;
    request.target = "198.18.1.2";
    auto out = TracerouteCommand(tool.path()).run(request);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->timed_out);
    EXPECT_LT(out->lines.size(), 128U * 1024U);
    // Wherever the output was cut, the result must end with a whole line.
    EXPECT_TRUE(out->lines.ends_with("198.18.0.2\n"));
}

TEST(TracerouteCommand, MissingToolIsAStartFailure) {
    TraceRequest request;
    request.target = "198.18.1.2";
    auto out = TracerouteCommand("/nonexistent/traceroute").run(request);
    ASSERT_FALSE(out);
    ASSERT_FALSE(out.error().causes().empty());
    EXPECT_EQ(out.error().causes().front(), "No such file or directory");
}

}  // namespace
}  // namespace corvantide::platform::linux_impl
