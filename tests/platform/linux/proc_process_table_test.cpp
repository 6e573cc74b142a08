/*
 * Checks how process details are read from /proc: splitting a stat line, joining an argument
 * vector, and combining a table's answers into the name, command line and paths of one process.
 * The parsing tests work on literal strings, while the tests on real children wait until /proc
 * shows the expected state before they compare anything. The last two script a fake table to reach
 * states that a real kernel would not show on demand. A stat is taken first and then passed to
 * read_process_text, which ties the details it reads to that one process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/fake_platform.hpp"
#include "platform/linux/proc_process_list.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "support/child_process.hpp"
#include "support/paths.hpp"
#include "support/wait.hpp"

namespace corvantide::platform::linux_impl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProcProcessTable, StatusLinesParseOrAreRefused) {
    struct Case {
        const char* name;
        std::string line;
        bool parses;
        std::string comm;
        std::optional<std::uint32_t> parent;
        std::uint64_t start;
        std::uint64_t cpu;
    };
    // Continues a stat line after the state, parent and process group. 250 and 50 are the user and
    // system ticks, which give the expected cpu of 300, and 12345 is the start time.
    const std::string tail = " 0 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 1 0 12345 1000 10 0\n";
    // The name runs from the first opening parenthesis to the last closing one, because a process
    // may put blanks and parentheses in its own name: "42 (a) b (c) S" yields "a) b (c". A parent
    // of 0 means there is none, so it becomes an empty optional. A line that ends before the start
    // time is refused as a whole rather than returned half filled.
    const Case cases[] = {
        {"plain", "42 (bash) S 7 42" + tail, true, "bash", 7, 12345, 300},
        {"name with blanks and parentheses", "42 (a) b (c) S 7 42" + tail, true, "a) b (c", 7, 12345, 300},
        {"no parent", "1 (init) S 0 1" + tail, true, "init", std::nullopt, 12345, 300},
        {"raw bytes in the name", "42 (\xff\x1b[31m) S 7 42" + tail, true, "\xff\x1b[31m", 7, 12345, 300},
        {"cut before the start time", "42 (bash) S 7 42 0 0 -1 4194560 100 0 0 0 250 50", false, "", {}, 0, 0},
        {"no closing parenthesis", "42 (bash S 7 42" + tail, false, "", {}, 0, 0},
        {"no pid", "(bash) S 7 42" + tail, false, "", {}, 0, 0},
        {"empty", "", false, "", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = parse_proc_stat(c.line);
        // Stops here on a mismatch, so the fields below are read only from a line that parsed.
        // Refused lines have nothing further to compare.
        ASSERT_EQ(s.has_value(), c.parses);
        if (!s) continue;
        EXPECT_EQ(s->comm, c.comm);
        EXPECT_EQ(s->parent_pid, c.parent);
        EXPECT_EQ(s->start_ticks, c.start);
        EXPECT_EQ(s->cpu_ticks, c.cpu);
    }
}

TEST(ProcProcessTable, ArgumentVectorsJoinWithoutTitlePadding) {
    // The explicit length keeps the embedded NULs; built from the literal alone, the string would
    // end at "sh".
    EXPECT_EQ(join_arguments(std::string("sh\0-c\0echo hi\0", 14)), "sh -c echo hi");
    EXPECT_EQ(join_arguments(std::string("title\0\0\0\0", 9)), "title");
    // Only trailing NULs are padding. An empty argument in the middle stays visible as two blanks.
    EXPECT_EQ(join_arguments(std::string("a\0\0b\0", 5)), "a  b");
    EXPECT_EQ(join_arguments(""), "");
}

// A real child: its own listing, status line, paths and argument vector, bytes that are not
// UTF-8 included; and nothing once it has ended.
TEST(ProcProcessTable, ReadsARealChildAndForgetsItOnceItEnds) {
    test::TempDir dir;
    // 0xff cannot occur in UTF-8, while the escape sequence after it is valid though unprintable.
    const std::string odd = "x\xff\x1b[31my";
    // The second command keeps the shell from replacing itself with sleep, which would change the
    // executable and arguments checked below.
    test::ChildProcess child({"/bin/sh", "-c", "sleep 30; echo base64", "sh", odd}, dir.path().string());
    ASSERT_NE(child.pid(), 0u);
    ProcProcessTable table;
    // Until exec has happened, the pid can still show the parent's executable and arguments. The
    // path is resolved first because /proc reports the file behind a link.
    ASSERT_TRUE(child.wait_exec(fs::canonical("/bin/sh").string()));

    const auto pids = table.pids();
    EXPECT_NE(std::find(pids.begin(), pids.end(), child.pid()), pids.end());
    auto stat = table.stat(child.pid());
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->parent_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_GT(stat->start_ticks, 0u);
    // The table returns the raw bytes, NULs included: 8 + 3 + 22 + 3 make the 36 given here, and
    // the odd argument follows with its own terminator.
    EXPECT_EQ(table.cmdline(child.pid()), std::string("/bin/sh\0-c\0sleep 30; echo base64\0sh\0", 36) + odd + '\0');
    EXPECT_EQ(table.exe(child.pid()), fs::canonical("/bin/sh").string());
    EXPECT_EQ(table.cwd(child.pid()), dir.path().string());

    auto text = read_process_text(table, *stat, true);
    ASSERT_TRUE(text);
    // Started as /bin/sh, whatever file that link leads to: the name it was started by.
    EXPECT_EQ(text->name, "sh");
    // In the readable form the NULs are blanks, the invalid byte has become U+FFFD (EF BF BD), and
    // the escape sequence is left as it was.
    EXPECT_EQ(text->command_line, "/bin/sh -c sleep 30; echo base64 sh x\xEF\xBF\xBD\x1b[31my");
    EXPECT_EQ(text->working_dir, dir.path().string());

    const std::uint32_t pid = child.pid();
    child.stop();
    EXPECT_FALSE(table.stat(pid));
    EXPECT_FALSE(table.cmdline(pid));
    // A stat taken while the child lived is not enough to get details once it has gone.
    EXPECT_FALSE(read_process_text(table, *stat, true));
}

// One process, one name, whichever reader names it (the monitor's and the journal's table, the
// process cache's list): the name it was started by, one it gave itself, the executable's file
// name where the kernel cut a long one, and never a thread's own name.
TEST(ProcProcessTable, EveryReaderNamesARealProcessAlike) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
    const fs::path python = fs::canonical("/usr/bin/python3");
    test::TempDir dir;
    // The kernel keeps 15 bytes of a name, so this one shows as "corvantide-long" and the rest has
    // to come from the executable's path.
    const fs::path long_copy = dir.path() / "corvantide-long-named-python";
    fs::copy_file(python, long_copy);
    const fs::path short_copy = dir.path() / "corvantide-py15";  // exactly 15 bytes: not cut
    fs::copy_file(python, short_copy);
    const std::string set_name = "import ctypes; ctypes.CDLL(None).prctl(15, b'renamed-worker', 0, 0, 0); ";
    // The rename runs inside the second thread and so changes that thread's name only. prctl
    // returns 0 on success, which Python takes as false, so "or" goes on to the sleep that keeps
    // the thread alive to be seen.
    const std::string thread_name =
        "import ctypes, threading; threading.Thread(target=lambda: ctypes.CDLL(None).prctl(15, b'isc-net-0000', 0, 0, "
        "0) or __import__('time').sleep(60)).start(); ";
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::string comm;  // what the kernel shows once the child is ready
        std::string name;
    };
    const Case cases[] = {
        {"started through a link", {"/usr/bin/python3", "-c", "import time; time.sleep(60)"}, "python3", "python3"},
        {"a long file name, cut",
         {long_copy.string(), "-c", "import time; time.sleep(60)"},
         "corvantide-long",
         "corvantide-long-named-python"},
        {"a file name of 15 bytes",
         {short_copy.string(), "-c", "import time; time.sleep(60)"},
         "corvantide-py15",
         "corvantide-py15"},
        {"a name of its own",
         {python.string(), "-c", set_name + "import time; time.sleep(60)"},
         "renamed-worker",
         "renamed-worker"},
        {"a thread with a name of its own",
         {"/usr/bin/python3", "-c", thread_name + "import time; time.sleep(60)"},
         "python3",
         "python3"},
    };
    ProcProcessTable table;
    ProcProcessList list;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ChildProcess child(c.argv);
        ASSERT_NE(child.pid(), 0u);
        const std::string task_dir = "/proc/" + std::to_string(child.pid()) + "/task";
        // Waiting for the expected comm covers both the exec and a rename the script makes later;
        // reading sooner could catch the name from before either.
        const auto ready = [&] {
            auto stat = table.stat(child.pid());
            if (!stat || stat->comm != c.comm) return false;
            // The thread case is ready once its second thread has renamed itself.
            if (c.argv.back().find("threading") == std::string::npos) return true;
            // Each thread has its own directory under task, with its name in comm.
            for (const auto& task : fs::directory_iterator(task_dir)) {
                std::ifstream comm(task.path() / "comm");
                std::string name;
                std::getline(comm, name);
                if (name == "isc-net-0000") return true;
            }
            return false;
        };
        ASSERT_TRUE(test::wait_until(ready, 10s, 5ms)) << "the child never showed " << c.comm;
        auto text = read_process_text(table, *table.stat(child.pid()), false);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->name, c.name);
        // The list looks the pid up by itself, so the same expected name shows that both readers
        // agree.
        auto details = list.get(child.pid());
        ASSERT_TRUE(details);
        EXPECT_EQ(details->name, c.name);
    }
}

TEST(ProcProcessTable, OwnResidentMemoryMatchesStatm) {
    ProcProcessTable table;
    const auto self = table.self_pid();
    EXPECT_EQ(self, static_cast<std::uint32_t>(::getpid()));
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    // The second field of statm is the resident size in pages, hence the page size below.
    statm >> size >> resident;
    auto rss = table.resident_bytes(self);
    ASSERT_TRUE(rss);
    const double expected = static_cast<double>(resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
    // The two readings are taken at different moments and memory can change in between, so a fifth
    // either way is accepted.
    EXPECT_NEAR(static_cast<double>(*rss), expected, expected * 0.2);
    EXPECT_EQ(table.ticks_per_second(), static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
}

// The pid changed hands while its details were being read: the details belong to nobody.
TEST(ProcProcessTable, DetailsOfAPidThatChangedHandsMidReadAreDropped) {
    test::FakeProcessTable table;
    table.add(10, "old", "/usr/bin/old", {"old", "--flag"}, 100);
    auto stat = table.stat(10);
    ASSERT_TRUE(stat);
    // Replaces the process behind pid 10 during the read, after its stat was taken, so stat and
    // details would describe two different processes.
    table.on_detail_read = [&](std::uint32_t pid) { table.add(pid, "new", "/usr/bin/new", {"new"}, 200); };
    EXPECT_FALSE(read_process_text(table, *stat, false));
    table.on_detail_read = nullptr;
    // The stat has to be taken again, since the earlier one still describes the old process.
    auto fresh = table.stat(10);
    auto text = read_process_text(table, *fresh, false);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->name, "new");
    EXPECT_EQ(text->command_line, "new");
    EXPECT_FALSE(text->working_dir);
}

TEST(ProcProcessTable, ProcessWithoutReadablePathsIsNamedFromItsStatusLine) {
    test::FakeProcessTable table;
    // Like a kernel thread: the executable path gives no answer at all, while the command line can
    // be read but is empty. That leaves the name in the status line, and the read still succeeds
    // with empty texts.
    auto& p = table.add(2, "kthreadd", "");
    p.exe.reset();
    p.cmdline = "";
    auto text = read_process_text(table, *table.stat(2), true);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->name, "kthreadd");
    EXPECT_EQ(text->exe_path, "");
    EXPECT_EQ(text->command_line, "");
    EXPECT_FALSE(text->working_dir);
}

}  // namespace
}  // namespace corvantide::platform::linux_impl
