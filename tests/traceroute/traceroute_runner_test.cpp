/*
 * Tests how traceroute runs are shared, limited and ended, using a shell script in place of the
 * system tool. The script records each start and holds back its second hop until the test releases
 * the target, so a test can decide which runs overlap. Concurrent calls are started on an event
 * loop in a second thread while the test thread polls the counters; single calls simply block
 * until their result is there.
 */
#include "traceroute/traceroute_runner.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/blocking_pool.hpp"
#include "platform/linux/traceroute_command.hpp"
#include "support/async_run.hpp"
#include "support/paths.hpp"
#include "support/wait.hpp"
#include "traceroute/stand_in_tool.hpp"

namespace corvantide::traceroute {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::wait_until;
using testing::StandInTool;

class TracerouteRunnerTest : public ::testing::Test {
protected:
    // The long default deadline leaves held runs time to be released by the test; tests about
    // hanging tools pass a short one.
    TracerouteRunner make_runner(std::chrono::milliseconds deadline = 20s) {
        RunnerSettings settings;
        settings.deadline = deadline;
        return TracerouteRunner(std::make_shared<platform::linux_impl::TracerouteCommand>(tool.path()), pool, settings);
    }

    // Script and pool belong to the fixture, so they outlive every runner that a test creates as a
    // local variable.
    StandInTool tool;
    core::BlockingPool pool{16};
};

// Calls made on one io_context run by a thread of its own; their outcomes are collected by name.
class Calls {
public:
    explicit Calls(TracerouteRunner& runner) : runner_(runner), thread_([this] { io_.run(); }) {}
    // Dropping the guard lets io_.run() return, but only after the calls already started are done,
    // and join() waits for that. A test must therefore release its targets, or leaving the scope
    // lasts until the deadline ends their runs.
    ~Calls() {
        guard_.reset();
        thread_.join();
    }

    // Returns at once; the outcome is stored later from the loop's thread. Names must be unique
    // within one object, since emplace keeps the first outcome.
    void start(const std::string& name, const std::string& target) {
        asio::co_spawn(io_, runner_.run(target, nullptr),
                       [this, name](std::exception_ptr, core::Result<TracerouteResult> r) {
                           std::lock_guard lock(mutex_);
                           done_.emplace(name, std::move(r));
                       });
    }
    bool finished(const std::string& name) {
        std::lock_guard lock(mutex_);
        return done_.contains(name);
    }
    // Valid only once finished() is true for this name, as at() throws otherwise. The copy is made
    // under the lock.
    core::Result<TracerouteResult> result(const std::string& name) {
        std::lock_guard lock(mutex_);
        return done_.at(name);
    }

private:
    TracerouteRunner& runner_;
    asio::io_context io_;
    // Keeps io_.run() from returning while no call is pending, as is the case before the first
    // start().
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    std::mutex mutex_;
    std::map<std::string, core::Result<TracerouteResult>> done_;
    // Must stay the last member: the thread starts running as soon as it is constructed and uses
    // the members above.
    std::thread thread_;
};

TEST_F(TracerouteRunnerTest, CallersForOneTargetShareARunAndAtMostThreeRunAtOnce) {
    TracerouteRunner runner = make_runner();
    const std::string a = "198.18.1.1", b = "198.18.1.2", c = "198.18.1.3", d = "198.18.1.4";
    {
        Calls calls(runner);
        calls.start("a1", a);
        // Waits until the script has really started, so that the next call for this target meets a
        // run in progress and joins it.
        ASSERT_TRUE(wait_until([&] { return tool.runs(a) == 1; }, 20s));
        calls.start("a2", a);
        calls.start("b", b);
        calls.start("c", c);
        ASSERT_TRUE(wait_until([&] { return tool.runs(b) == 1 && tool.runs(c) == 1; }, 20s));
        calls.start("d1", d);
        ASSERT_TRUE(wait_until([&] { return runner.waiting() == 1; }, 20s));
        // A second caller for a target that waits for its place is not merged yet: it queues too.
        calls.start("d2", d);
        ASSERT_TRUE(wait_until([&] { return runner.waiting() == 2; }, 20s));
        // Four calls have been let in but only three runs exist, because a1 and a2 share one.
        EXPECT_EQ(runner.in_flight(), 3U);
        EXPECT_EQ(tool.runs(d), 0);

        tool.release(a);
        ASSERT_TRUE(wait_until([&] { return calls.finished("a1") && calls.finished("a2"); }, 20s));
        auto a1 = calls.result("a1");
        ASSERT_TRUE(a1) << a1.error().message();
        EXPECT_EQ(calls.result("a2"), a1);
        ASSERT_EQ(a1->hops.size(), 2U);
        EXPECT_EQ(a1->target, a);
        EXPECT_EQ(a1->hops[1].hop_ip, a);
        // The script prints 0.500, 0.400 and 0.300 ms for this hop; the result is the first, not
        // the mean of 0.4 or the lowest.
        EXPECT_EQ(a1->hops[0].rtt_ms, 0.5);
        EXPECT_TRUE(a1->completed_at.ends_with("+00:00")) << a1->completed_at;
        EXPECT_EQ(tool.runs(a), 1);

        // The freed place goes to the first in line; the other caller for that target then finds it running.
        ASSERT_TRUE(wait_until([&] { return tool.runs(d) == 1; }, 20s));
        // Frees a place for d2 while the run for d1 is still held back. If d were released first,
        // d1 could finish before d2 got its place, and d2 would start a second run.
        tool.release(b);
        ASSERT_TRUE(wait_until([&] { return calls.finished("b") && runner.waiting() == 0; }, 20s));
        tool.release(c);
        tool.release(d);
        ASSERT_TRUE(
            wait_until([&] { return calls.finished("c") && calls.finished("d1") && calls.finished("d2"); }, 20s));
        EXPECT_EQ(tool.runs(d), 1);
        EXPECT_EQ(calls.result("d2"), calls.result("d1"));
    }
    // Checked after the inner scope, whose end joins the loop's thread, so no call is still on its
    // way out.
    EXPECT_EQ(runner.in_flight(), 0U);
    EXPECT_EQ(runner.waiting(), 0U);
}

TEST_F(TracerouteRunnerTest, FailuresAndTheirTexts) {
    TracerouteRunner runner = make_runner(500ms);
    auto run = [&](std::string target) { return test::run_async(runner.run(std::move(target), nullptr)); };

    // The script prints two lines that are not hops and exits with status 0, so success of the
    // tool alone does not make a result.
    auto garbage = run("198.18.8.8");
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().message(), kNoHops);

    // A tool that hangs is killed at the deadline.
    const auto start = std::chrono::steady_clock::now();
    auto silent = run("198.18.9.9");
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(), kTimedOutNoHops);
    // Far above the 500 ms deadline to allow for a slow machine, yet still proof that the run was
    // ended, as the script would wait forever.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

    // Hops printed before the deadline are kept.
    auto partial = run("198.18.7.7");
    ASSERT_TRUE(partial) << partial.error().message();
    ASSERT_EQ(partial->hops.size(), 1U);
    EXPECT_EQ(partial->hops[0].hop_ip, "198.18.0.2");

    // Only an address reaches the tool: nothing here can be read as one of its options.
    for (const std::string bad : {"-x", "--help", "example.com", "198.18.1.1 -x", "", "1"}) {
        auto r = run(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), kNotAnAddress);
    }
    // The script writes a file for each target it is started with, and a missing file counts as
    // zero runs.
    EXPECT_EQ(tool.runs("-x"), 0);
    EXPECT_EQ(tool.runs("--help"), 0);

    // A failed run leaves nothing behind: the next call runs the tool again.
    EXPECT_FALSE(run("198.18.8.8"));
    // One run from the start of this test and one from the call just above.
    EXPECT_EQ(tool.runs("198.18.8.8"), 2);
    EXPECT_EQ(runner.in_flight(), 0U);
}

TEST_F(TracerouteRunnerTest, MissingToolFailsWithTheSystemsErrorAsCause) {
    TracerouteRunner runner(std::make_shared<platform::linux_impl::TracerouteCommand>("/nonexistent/traceroute"), pool);
    auto r = test::run_async(runner.run("198.18.1.1", nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kSpawnFailed);
    // Fatal, because front() on an empty list is undefined. The message names the failed step,
    // while the system's own text is kept among the causes.
    ASSERT_FALSE(r.error().causes().empty());
    EXPECT_NE(r.error().causes().front().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace corvantide::traceroute
