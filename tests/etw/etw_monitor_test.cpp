/*
 * Exercises the process monitor, mostly by single scans over a fake process table with a clock the
 * test moves. A scan stores one record per pid in recent, stamped with the time it was seen, and
 * prints a line for pids that are not in known. Entries of known expire after 300 seconds, while
 * records of ended processes stay. The last test runs the polling loop on a thread against the
 * real /proc.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "etw/etw_monitor.hpp"
#include "fakes/fake_platform.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "support/async_run.hpp"
#include "support/child_process.hpp"
#include "support/paths.hpp"
#include "support/wait.hpp"

namespace corvantide::etw {
namespace {

using namespace std::chrono_literals;

// The texts depend on the pid alone, so two events built from the same arguments compare equal.
ProcessEvent event(std::uint32_t pid, MonotonicTime seen_at) {
    return {pid, 1, "proc-" + std::to_string(pid), "/usr/bin/proc", "proc --flag", std::nullopt, seen_at};
}

// Sorted, because the order in which the monitor returns events is not under test.
std::vector<std::uint32_t> pids(std::vector<ProcessEvent> events) {
    std::vector<std::uint32_t> out;
    for (const auto& e : events) out.push_back(e.pid);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(EtwMonitor, StartsEmptyWithAOneSecondPoll) {
    EtwMonitor monitor(std::make_shared<test::FakeProcessTable>());
    auto last_scan = monitor.last_scan.try_read();
    ASSERT_TRUE(last_scan);
    // Two layers to look through: try_read gives an optional guard, and the guard's own operator*
    // reaches the optional time inside it.
    EXPECT_FALSE(last_scan->operator*().has_value());
    auto known = monitor.known.try_read();
    ASSERT_TRUE(known);
    EXPECT_TRUE((*known)->empty());
    EXPECT_TRUE(monitor.recent.empty());
    EXPECT_EQ(monitor.poll_interval, 1s);
    EXPECT_TRUE(monitor.recent_events_after(MonotonicTime{}).empty());
}

TEST(EtwMonitor, RecentEventsAreThoseStrictlyAfterTheCutoff) {
    // Events sit 1 ns before, exactly at and 1 ns after the cutoff, so the test tells "after" from
    // "at or after".
    const MonotonicTime cutoff = MonotonicTime{} + 1000s;
    EtwMonitor monitor(std::make_shared<test::FakeProcessTable>());
    monitor.recent.insert(1, event(1, cutoff - 1ns));
    monitor.recent.insert(2, event(2, cutoff));
    monitor.recent.insert(3, event(3, cutoff + 1ns));
    monitor.recent.insert(4, event(4, cutoff + 60s));

    const auto after = monitor.recent_events_after(cutoff);
    EXPECT_EQ(pids(after), (std::vector<std::uint32_t>{3, 4}));
    // Whole copies, texts included.
    auto three = std::find_if(after.begin(), after.end(), [](const ProcessEvent& e) { return e.pid == 3; });
    ASSERT_NE(three, after.end());
    EXPECT_EQ(*three, event(3, cutoff + 1ns));
}

TEST(EtwMonitor, RecentEventsCoverEveryShard) {
    EtwMonitor monitor(std::make_shared<test::FakeProcessTable>());
    std::vector<std::uint32_t> expected;
    for (std::uint32_t pid = 1; pid <= 500; ++pid) {
        monitor.recent.insert(pid, event(pid, MonotonicTime{} + 10s));
        expected.push_back(pid);
    }
    EXPECT_EQ(pids(monitor.recent_events_after(MonotonicTime{})), expected);
    // The walk leaves every shard unlocked: a write right after it does not wait.
    monitor.recent.insert(1, event(1, MonotonicTime{} + 20s));
    // The second insert replaced pid 1's record with a later one. The other 499 sit exactly at the
    // new cutoff and are therefore left out.
    EXPECT_EQ(pids(monitor.recent_events_after(MonotonicTime{} + 10s)), (std::vector<std::uint32_t>{1}));
}

// A monitor over a fake table and a clock the test moves.
struct FakeMonitor {
    // The clock captures this, so the object must stay where it was built. table and now are
    // initialised before the constructor body runs and are ready when the monitor is made.
    FakeMonitor() {
        EtwMonitorOptions o;
        o.clock = [this] { return now; };
        monitor = std::make_unique<EtwMonitor>(table, std::move(o));
    }
    // Runs the coroutine to its end, so its results can be checked on return.
    void scan() { test::run_async(monitor->scan()); }
    std::optional<ProcessEvent> record(std::uint32_t pid) const { return monitor->recent.get(pid); }
    // Reads without waiting: a lock held elsewhere would give 0 here and false in is_known. The
    // tests call both between scans, when the monitor is idle.
    std::size_t known() {
        auto guard = monitor->known.try_read();
        return guard ? (*guard)->size() : 0;
    }
    bool is_known(std::uint32_t pid) {
        auto guard = monitor->known.try_read();
        return guard && (*guard)->contains(pid);
    }

    std::shared_ptr<test::FakeProcessTable> table = std::make_shared<test::FakeProcessTable>();
    MonotonicTime now = MonotonicTime{} + 1000s;
    std::unique_ptr<EtwMonitor> monitor;
};

TEST(EtwMonitorScan, RecordsEveryProcessWithOneInstantAndReadsDetailsOnce) {
    FakeMonitor m;
    m.table->add(10, "bash", "/usr/bin/bash", {"bash", "-l"});
    auto& kernel = m.table->add(2, "kthreadd", "");
    // A kernel thread has no program file and here no parent. It must still get a record, with the
    // parent left unset.
    kernel.exe.reset();
    kernel.parent_pid.reset();
    m.scan();
    auto bash = m.record(10);
    ASSERT_TRUE(bash);
    EXPECT_EQ(*bash, (ProcessEvent{10, 1, "bash", "/usr/bin/bash", "bash -l", std::nullopt, m.now}));
    auto kthreadd = m.record(2);
    ASSERT_TRUE(kthreadd);
    EXPECT_EQ(*kthreadd, (ProcessEvent{2, std::nullopt, "kthreadd", "", "", std::nullopt, m.now}));
    EXPECT_EQ(m.known(), 2u);

    // The fake counts its detail reads. An unchanged count after the second scan, together with
    // the new seen_at, shows that the stored details were reused and just the time was refreshed.
    const int details = m.table->detail_reads;
    m.now += 1s;
    m.scan();
    EXPECT_EQ(m.table->detail_reads, details);  // copied, not read again
    EXPECT_EQ(m.record(10)->seen_at, m.now);
    EXPECT_EQ(m.record(2)->seen_at, m.now);
}

TEST(EtwMonitorScan, AnnouncesAgainEveryTimeToLiveAndKeepsEndedRecords) {
    FakeMonitor m;
    m.table->add(10, "long", "/usr/bin/long");
    m.table->add(11, "short", "/usr/bin/short");
    m.scan();
    const MonotonicTime first = m.now;
    m.table->processes.erase(11);
    // One second short of the 300 second lifetime: both announcements still stand.
    m.now += 299s;
    m.scan();
    EXPECT_TRUE(m.is_known(10));
    EXPECT_TRUE(m.is_known(11));              // an announcement ages out, whether or not the process still runs
    EXPECT_EQ(m.record(11)->seen_at, first);  // the ended process keeps its last record
    // Exactly 300 seconds after the announcement, not after the last scan: pid 10 was also seen at
    // 299 s, and that does not prolong it.
    m.now = first + 300s;
    m.scan();
    // 300 s old: dropped after this scan, so the next scan announces the running one again.
    EXPECT_FALSE(m.is_known(10));
    EXPECT_FALSE(m.is_known(11));
    m.now += 1s;
    ::testing::internal::CaptureStdout();
    m.scan();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(m.is_known(10));
    EXPECT_FALSE(m.is_known(11));
    // The running process is announced a second time, 301 seconds after the first. The ended one
    // is no longer listed and must not be.
    EXPECT_NE(out.find("🔍 Nouveau processus détecté: long (pid=10)"), std::string::npos) << out;
    EXPECT_EQ(out.find("short"), std::string::npos) << out;
}

// A pid handed to a new process, or a process that runs another program, is described afresh.
TEST(EtwMonitorScan, ReusedPidsAndNewProgramsAreReadAgain) {
    FakeMonitor m;
    m.table->add(10, "old", "/usr/bin/old", {"old", "--a"}, 100);
    m.scan();
    // Same pid, but the last argument, the start, goes from 100 to 200, which marks a different
    // process.
    m.table->add(10, "new", "/usr/bin/new", {"new", "--b"}, 200);
    m.now += 1s;
    m.scan();
    EXPECT_EQ(m.record(10)->command_line, "new --b");
    EXPECT_EQ(m.record(10)->name, "new");
    // exec: same pid and start, another program and short name.
    m.table->add(10, "tool", "/usr/bin/tool", {"tool", "--c"}, 200);
    m.now += 1s;
    m.scan();
    // The start was 200 both times, so pid and start alone are not enough to reuse stored details;
    // a changed program or short name must also lead to a new read.
    EXPECT_EQ(m.record(10)->exe_path, "/usr/bin/tool");
    EXPECT_EQ(m.record(10)->command_line, "tool --c");
}

TEST(EtwMonitorScan, ProcessesThatVanishOrChangeHandsMidScanAreSkipped) {
    FakeMonitor m;
    // Pid 99 appears in the listing but has nothing behind it, like a process that ends between
    // the listing and the read.
    m.table->listed_but_gone = {99};
    m.table->add(10, "a", "/usr/bin/a", {"a"}, 100);
    // Swaps the process behind the pid while its details are being read, so the start changes from
    // 100 to 200 within one scan.
    m.table->on_detail_read = [&](std::uint32_t pid) { m.table->add(pid, "b", "/usr/bin/b", {"b"}, 200); };
    m.scan();
    EXPECT_FALSE(m.record(99));
    EXPECT_FALSE(m.record(10));  // neither a's nor b's details under the other's start
    // With the hook gone the pid holds still, and the next scan can record b.
    m.table->on_detail_read = nullptr;
    m.now += 1s;
    m.scan();
    EXPECT_EQ(m.record(10)->name, "b");
}

TEST(EtwMonitorScan, AnnouncementLinesEscapeControlCharacters) {
    FakeMonitor m;
    auto& p = m.table->add(12, "evil\n\x1b[31m", "");
    p.exe.reset();
    ::testing::internal::CaptureStdout();
    m.scan();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("\x1b[31m"), std::string::npos);
    EXPECT_NE(out.find("(pid=12)"), std::string::npos) << out;
    // The one line break allowed is the end of the announcement itself; the one in the process
    // name must not reach the output.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// The loop on the real /proc: a child started while it runs shows up with its command line.
TEST(EtwMonitorRun, FindsARealChildWithItsCommandLine) {
    EtwMonitorOptions o;
    // A short interval gives the loop many scans within the 10 second wait below.
    o.poll_interval = 10ms;
    auto monitor = std::make_shared<EtwMonitor>(std::make_shared<platform::linux_impl::ProcProcessTable>(),
                                                std::move(o));
    boost::asio::io_context io;
    boost::asio::co_spawn(io, monitor->run(), boost::asio::detached);
    std::thread runner([&] { io.run(); });

    test::TempDir dir;
    const auto shell = dir.path() / "sh";
    // A private copy gives the child a program path that no other process has. copy_file follows a
    // symbolic link, so this is a real binary named sh.
    std::filesystem::copy_file("/bin/sh", shell);
    // With a second command after the sleep, the shell has to stay alive as the parent instead of
    // turning into sleep. The wget would run after 30 seconds, well past the 10 second wait.
    test::ChildProcess child({shell.string(), "-c", "sleep 30; wget http://198.18.0.1/x"});
    ASSERT_NE(child.pid(), 0u);
    std::optional<ProcessEvent> seen;
    // Waits for the program path and not just for the pid, because between fork and exec the child
    // still shows the test's own program.
    const bool found = test::wait_until(
        [&] {
            seen = monitor->recent.get(child.pid());
            return seen && seen->exe_path == shell.string();
        },
        10s);
    // stop makes io.run return although the loop has more polls to do, and the join then ends the
    // thread before the results are checked.
    io.stop();
    runner.join();
    ASSERT_TRUE(found) << "the child was " << (seen ? "listed as " + seen->exe_path : std::string("never listed"));
    EXPECT_EQ(seen->exe_path, shell.string());
    EXPECT_EQ(seen->name, "sh");
    // Arguments are joined with single spaces and no quoting, so the script's own spaces look the
    // same as the breaks between arguments.
    EXPECT_EQ(seen->command_line, shell.string() + " -c sleep 30; wget http://198.18.0.1/x");
    EXPECT_EQ(seen->parent_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(seen->username);
    // The test's own process is there too, from the first scan.
    EXPECT_TRUE(monitor->recent.contains(static_cast<std::uint32_t>(::getpid())));
}

}  // namespace
}  // namespace corvantide::etw
