/*
 * Checks how socket tables and process details are read from /proc, against a small fake tree and
 * against the real system. ProcFixture writes the files and links a reader walks, and each fixture
 * test then points a ProcSocketTable or ProcProcessList at its root. A socket row and its owner
 * meet through the inode number, which stands in the table row and again in a link in the owner's
 * fd directory. The fixture's files must be written before the read that is to see them, and
 * several tests change the tree between two reads to check what the reader keeps. The real-system
 * tests open sockets in this process and expect its own pid as the owner.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include "platform/linux/proc_process_list.hpp"
#include "platform/linux/proc_socket_table.hpp"
#include "support/paths.hpp"

namespace corvantide::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

// The kernel starts its socket tables with a line of column names, so the first socket stands on
// the second line here too.
constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string row(int sl, const char* local, const char* remote, const char* state, std::uint64_t inode) {
    return fmt::format(
        "  {:3}: {} {} {} 00000000:00000000 00:00000000 00000000  1000        0 {} 1 0000000000000000 20 4 30 10 -1\n",
        sl, local, remote, state, inode);
}

// A /proc of our own: socket tables, and processes whose fd links name socket inodes.
class ProcFixture {
public:
    // An ofstream does not create directories, so net has to exist before the first call of
    // table().
    ProcFixture() { fs::create_directories(root() / "net"); }
    const fs::path& root() const { return dir_.path(); }

    // Opening the file truncates it, so a second call with the same name replaces the whole table.
    // The temporary stream is closed at the end of the statement, which puts the rows on disk
    // before the next read.
    void table(const char* name, const std::string& rows) { std::ofstream(root() / "net" / name) << kHeader << rows; }
    // Writes one process directory with the files and links the readers use. It can run once per
    // pid as long as end() has not removed the directory, because create_symlink throws when the
    // link already exists.
    void process(std::uint32_t pid, const std::string& comm, const std::string& exe, const std::string& cmdline,
                 std::vector<std::uint64_t> socket_inodes) {
        const auto d = root() / std::to_string(pid);
        fs::create_directories(d / "fd");
        // The name stands in parentheses and may hold blanks, as "nginx: worker" does, so the
        // fields after it can only be counted from the closing parenthesis. The values 250 and 50
        // are the user and system ticks, 300 together, and 12345 is the start time.
        std::ofstream(d / "stat") << pid << " (" << comm << ") S 1 " << pid
                                  << " 0 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 1 0 12345 1000 10 0\n";
        // The second number is the resident size in pages. It is 300 here and 10 in stat, so the
        // memory check can tell which file was used.
        std::ofstream(d / "statm") << "1000 300 100 10 0 200 0\n";
        std::ofstream(d / "status") << "Name:\t" << comm << "\nUid:\t0\t0\t0\t0\n";
        // The arguments are separated by NUL bytes, which the string carries through its length.
        std::ofstream(d / "cmdline", std::ios::binary) << cmdline;
        // With an empty path there is no exe link at all, as with a kernel thread.
        if (!exe.empty()) fs::create_symlink(exe, d / "exe");
        fs::create_symlink("/tmp", d / "cwd");
        // Socket links are numbered from 3 upwards in the order of the inodes, so two inodes take
        // descriptors 3 and 4.
        int fd = 3;
        // The links dangle on purpose: the inode is in the text of the link, "socket:[1001]" for
        // example, and a reader has to read the link and not follow it.
        for (auto inode : socket_inodes)
            fs::create_symlink("socket:[" + std::to_string(inode) + "]", d / "fd" / std::to_string(fd++));
        // A descriptor that is no socket, which the scan has to pass over.
        fs::create_symlink("/dev/null", d / "fd" / "0");
    }
    // Needs a process() call for the pid first, because that creates the fd directory, and a
    // descriptor number not yet used there.
    void add_fd(std::uint32_t pid, int fd, std::uint64_t inode) {
        fs::create_symlink("socket:[" + std::to_string(inode) + "]",
                           root() / std::to_string(pid) / "fd" / std::to_string(fd));
    }
    // Takes the process away with its fd links, as an exit does. The socket tables stay as they
    // are.
    void end(std::uint32_t pid) { fs::remove_all(root() / std::to_string(pid)); }

private:
    test::TempDir dir_;
};

// Five rows come back in the order tcp, udp, tcp6, and within tcp in the order of the file. The
// missing udp6 table is no error.
TEST(ProcSocketTable, ParsesTablesInOrderWithOwners) {
    ProcFixture proc;
    proc.table("tcp", row(0, "0100007F:1F90", "00000000:0000", "0A", 1001) +      // 127.0.0.1:8080 listen
                          row(1, "0A01A8C0:C350", "08080808:01BB", "01", 1002) +  // 192.168.1.10:50000 -> 8.8.8.8:443
                          row(2, "0A01A8C0:C351", "08080808:01BB", "06", 0));     // time-wait, no owner
    proc.table("udp", row(0, "00000000:0035", "00000000:0000", "07", 1003));
    proc.table("tcp6",
               row(0, "00000000000000000000000001000000:1F90", "00000000000000000000000000000000:0000", "0A", 1004));
    // udp6 left out: a kernel without IPv6 has none.
    proc.process(100, "nginx", "/usr/sbin/nginx", std::string("nginx\0-g\0daemon off;\0", 22), {1001, 1004});
    // The processes are created in the order 100, 200, 50, 300, unlike their numeric order, so the
    // expected owners do not lean on the order of creation.
    proc.process(200, "curl", "/usr/bin/curl", "curl", {1002});
    proc.process(50, "dnsd", "", "", {1003});
    proc.process(300, "worker", "/usr/sbin/nginx", "", {1001});  // a forked worker shares the listener

    ProcSocketTable table(proc.root());
    auto rows = table.read();
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 5u);
    const auto& r = *rows;
    EXPECT_EQ(r[0].protocol, SocketProtocol::Tcp);
    EXPECT_EQ(r[0].local_address.text(), "127.0.0.1");
    EXPECT_EQ(r[0].local_port, 8080);
    EXPECT_EQ(r[0].state, kTcpStateListen);
    // Both holders of inode 1001 are listed, in ascending order of pid.
    EXPECT_EQ(r[0].pids, (std::vector<std::uint32_t>{100, 300}));
    EXPECT_EQ(r[1].remote_address.text(), "8.8.8.8");
    EXPECT_EQ(r[1].remote_port, 443);
    EXPECT_EQ(r[1].local_address.text(), "192.168.1.10");
    EXPECT_EQ(r[1].pids, (std::vector<std::uint32_t>{200}));
    // Inode 0 means that no socket file is left, so no owner may be given.
    EXPECT_TRUE(r[2].pids.empty());
    EXPECT_EQ(r[3].protocol, SocketProtocol::Udp);
    EXPECT_EQ(r[3].local_port, 53);
    EXPECT_EQ(r[3].pids, (std::vector<std::uint32_t>{50}));
    EXPECT_TRUE(r[4].is_v6());
    // IPv6 addresses are printed as four 32-bit words, each in host byte order. The last word,
    // 01000000, therefore holds the bytes 00 00 00 01, which makes the address ::1.
    EXPECT_EQ(r[4].local_address.text(), "::1");
    EXPECT_EQ(r[4].pids, (std::vector<std::uint32_t>{100}));
}

// Walking the fd directories of every process is the costly part of a read, so fd_scans() counts
// the walks and the test says which changes may cause one.
TEST(ProcSocketTable, RescansOnlyWhenSomethingChanged) {
    ProcFixture proc;
    proc.table("tcp", row(0, "0100007F:1F90", "00000000:0000", "0A", 1001));
    proc.table("udp", "");
    proc.process(100, "nginx", "/usr/sbin/nginx", "", {1001});
    ProcSocketTable table(proc.root());

    ASSERT_TRUE(table.read());
    EXPECT_EQ(table.fd_scans(), 1u);
    ASSERT_TRUE(table.read());
    EXPECT_EQ(table.fd_scans(), 1u) << "unchanged tables must not walk the fd directories";

    // An unowned socket is remembered as unowned, not looked for on every refresh.
    proc.table("tcp", row(0, "0100007F:1F90", "00000000:0000", "0A", 1001) +
                          row(1, "0100007F:1F91", "00000000:0000", "0A", 1005));
    // Inode 1005 is new, so one walk looks for it and finds no owner. The next read has to reuse
    // that answer.
    ASSERT_TRUE(table.read());
    EXPECT_EQ(table.fd_scans(), 2u);
    ASSERT_TRUE(table.read());
    EXPECT_EQ(table.fd_scans(), 2u);

    // A new socket of a known process is found by one new scan.
    proc.add_fd(100, 9, 1006);
    proc.table("tcp", row(0, "0100007F:1F90", "00000000:0000", "0A", 1001) +
                          row(1, "0100007F:1F92", "00000000:0000", "0A", 1006));
    auto rows = table.read();
    ASSERT_TRUE(rows);
    EXPECT_EQ(table.fd_scans(), 3u);
    EXPECT_EQ((*rows)[1].pids, (std::vector<std::uint32_t>{100}));

    // The owner exits and another process inherited the socket: the cached owner is not trusted.
    proc.end(100);
    proc.process(400, "heir", "/usr/bin/heir", "", {1001, 1006});
    rows = table.read();
    ASSERT_TRUE(rows);
    EXPECT_EQ(table.fd_scans(), 4u);
    EXPECT_EQ((*rows)[0].pids, (std::vector<std::uint32_t>{400}));
}

TEST(ProcSocketTable, MissingIpv4TableIsAnErrorAndBadLinesAreSkipped) {
    ProcFixture proc;
    ProcSocketTable table(proc.root());
    auto rows = table.read();
    // Only the net directory exists at this point. Unlike the IPv6 tables, the IPv4 ones have to
    // be there, and the error names the file.
    ASSERT_FALSE(rows);
    EXPECT_NE(rows.error().message().find("net/tcp"), std::string::npos);

    // Three lines are broken in different ways: no columns at all, a local address without a port,
    // and a port that is not hexadecimal. The last row is good and has port 0016, which is 22, so
    // it also shows that reading goes on after a bad line.
    proc.table("tcp", "garbage line\n   0: 0100007F 00000000:0000 0A x x x 0 0 5\n" +
                          row(1, "0100007F:ZZZZ", "00000000:0000", "0A", 5) +
                          row(2, "0100007F:0016", "00000000:0000", "0A", 7));
    // Left empty but present, because a missing udp table would fail the read as well.
    proc.table("udp", "");
    rows = table.read();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].local_port, 22);
}

// Runs against the real /proc with the default arguments.
TEST(ProcSocketTable, FindsOwnListeningSocket) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The port stays 0, so the kernel picks a free one and parallel runs do not collide.
    // getsockname then tells which port it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);

    ProcSocketTable table;
    // The socket is closed only after the read, since its fd link has to be there while the owners
    // are looked up.
    auto rows = table.read();
    ::close(fd);
    ASSERT_TRUE(rows) << rows.error().message();
    auto it = std::find_if(rows->begin(), rows->end(), [&](const auto& r) {
        return r.protocol == SocketProtocol::Tcp && r.local_port == port && r.state == kTcpStateListen;
    });
    ASSERT_NE(it, rows->end());
    EXPECT_EQ(it->pids, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid())}));
}

// The netlink dump and the /proc/net files describe the same real sockets the same way.
TEST(ProcSocketTable, NetlinkAndFilesAgreeOnRealSockets) {
    // What each opened socket must look like in both listings.
    struct Opened {
        int fd;
        SocketProtocol protocol;
        std::uint8_t state;
    };
    std::vector<Opened> opened;
    // Gives a socket bound to a loopback port of the kernel's choice, or -1. A failed socket()
    // needs no check of its own, because bind on descriptor -1 fails too.
    auto bound = [](int family, int type) {
        const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
        }
        return fd;
    };
    const int listener = bound(AF_INET, SOCK_STREAM);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    opened.push_back({listener, SocketProtocol::Tcp, kTcpStateListen});
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The handshake finishes in the listener's backlog, so the client is connected without an
    // accept.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Linux numbers the established state 1. An unconnected UDP socket is listed with 7, the
    // number of the closed state.
    opened.push_back({client, SocketProtocol::Tcp, 1});
    const int udp4 = bound(AF_INET, SOCK_DGRAM);
    ASSERT_GE(udp4, 0);
    opened.push_back({udp4, SocketProtocol::Udp, 7});
    // IPv6 may be switched off on the machine, so these two sockets are compared only if they
    // could be opened.
    if (const int udp6 = bound(AF_INET6, SOCK_DGRAM); udp6 >= 0) opened.push_back({udp6, SocketProtocol::Udp, 7});
    if (const int tcp6 = bound(AF_INET6, SOCK_STREAM); tcp6 >= 0 && ::listen(tcp6, 1) == 0)
        opened.push_back({tcp6, SocketProtocol::Tcp, kTcpStateListen});

    // The second argument allows netlink. Both readers look at the same sockets, which stay open
    // until both reads are done.
    ProcSocketTable netlink("/proc", true);
    ProcSocketTable files("/proc", false);
    auto a = netlink.read();
    auto b = files.read();
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_GE(netlink.netlink_tables(), 2u) << "the IPv4 tables at least come from netlink";
    EXPECT_EQ(files.netlink_tables(), 0u);

    for (const auto& o : opened) {
        struct stat st{};
        ASSERT_EQ(::fstat(o.fd, &st), 0);
        // The inode from fstat is the number both listings carry, so it finds a socket without
        // relying on its port.
        auto by_inode = [&](const std::vector<SocketEntry>& rows) {
            return std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.inode == st.st_ino; });
        };
        const auto x = by_inode(*a), y = by_inode(*b);
        ASSERT_NE(x, a->end()) << "netlink misses inode " << st.st_ino;
        ASSERT_NE(y, b->end()) << "files miss inode " << st.st_ino;
        EXPECT_EQ(x->protocol, o.protocol);
        EXPECT_EQ(x->state, o.state);
        EXPECT_EQ(x->protocol, y->protocol);
        EXPECT_EQ(x->state, y->state);
        EXPECT_EQ(x->local_address.text(), y->local_address.text());
        EXPECT_EQ(x->local_port, y->local_port);
        EXPECT_EQ(x->remote_address.text(), y->remote_address.text());
        EXPECT_EQ(x->remote_port, y->remote_port);
        EXPECT_EQ(x->pids, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid())}));
        EXPECT_EQ(y->pids, x->pids);
    }
    // The order of the tables: TCP v4, UDP v4, TCP v6, UDP v6.
    auto rank = [](const SocketEntry& r) { return (r.is_v6() ? 2 : 0) + (r.protocol == SocketProtocol::Udp ? 1 : 0); };
    // Only the order between the tables is checked. Rows of one table compare equal, so their
    // order among themselves is free.
    EXPECT_TRUE(std::is_sorted(a->begin(), a->end(), [&](const auto& l, const auto& r) { return rank(l) < rank(r); }));

    // A socket opened after the first read is found by the next one, through the kept owners.
    const int later = bound(AF_INET, SOCK_DGRAM);
    ASSERT_GE(later, 0);
    struct stat st{};
    ::fstat(later, &st);
    auto again = netlink.read();
    ASSERT_TRUE(again);
    auto it = std::find_if(again->begin(), again->end(), [&](const auto& r) { return r.inode == st.st_ino; });
    ASSERT_NE(it, again->end());
    EXPECT_EQ(it->pids, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid())}));
    ::close(later);
    for (const auto& o : opened) ::close(o.fd);
}

TEST(ProcProcessList, ReadsFixtureProcesses) {
    ProcFixture proc;
    // The totals start at 100 + 100 + 800 = 1000 ticks, the base for the CPU share further down.
    std::ofstream(proc.root() / "stat")
        << "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\nbtime 1700000000\n";
    // The kernel adds " (deleted)" to the link when the file has been removed, and the reader has
    // to cut it off. The explicit length keeps the NUL bytes, without which the string would end
    // after "nginx".
    proc.process(100, "nginx: worker", "/usr/sbin/nginx (deleted)", std::string("nginx\0-g\0daemon off;\0", 22), {});
    proc.process(2, "kthreadd", "", "", {});
    fs::create_directories(proc.root() / "self");  // not a pid

    ProcProcessList list(proc.root());
    const auto all = list.list();
    // Pid 2 was created after 100 but comes first, so the list is sorted by number.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].pid, 2u);
    EXPECT_EQ(all[0].name, "kthreadd");  // no executable: the kernel's name
    EXPECT_EQ(all[0].exe_path, "");
    const auto& nginx = all[1];
    EXPECT_EQ(nginx.name, "nginx: worker");  // the name it gave itself, as every path names it
    EXPECT_EQ(nginx.exe_path, "/usr/sbin/nginx");
    EXPECT_EQ(nginx.command_line(), "nginx -g daemon off;");
    EXPECT_EQ(nginx.parent_pid, 1u);
    EXPECT_EQ(nginx.working_dir, "/tmp");
    EXPECT_EQ(nginx.user, "root");
    EXPECT_EQ(nginx.memory_bytes, 300u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
    // A share needs two readings, so the first one reports zero.
    EXPECT_EQ(nginx.cpu_percent, 0.0F);

    // 300 process ticks over 1000 total ticks since the last reading.
    std::ofstream(proc.root() / "stat") << "cpu  600 0 600 800 0 0 0 0 0 0\nbtime 1700000000\n";
    // 450 + 150 = 600 ticks, against 300 before. The start time is still 12345, so this remains
    // the same process and the two readings belong together.
    std::ofstream(proc.root() / "100" / "stat")
        << "100 (nginx: worker) S 1 100 0 0 -1 4194560 100 0 0 0 450 150 0 0 20 0 1 0 12345 1000 10 0\n";
    auto again = list.get(100);
    ASSERT_TRUE(again);
    EXPECT_GT(again->cpu_percent, 0.0F);
    EXPECT_FALSE(list.get(999));
}

// Pins a crash: a process that ended while its files were read made the standard stream throw
// ("basic_filebuf::underflow error reading the file: No such process"). A file that cannot be read
// (here a directory in its place) must only leave that process, or that table, out.
TEST(ProcTables, UnreadableFilesAreSkippedNotThrown) {
    ProcFixture proc;
    proc.process(100, "ok", "/bin/ok", "", {});
    proc.process(200, "vanishing", "/bin/vanishing", "", {});
    fs::remove(proc.root() / "200" / "stat");
    // Linux opens a directory for reading but fails the read itself, which is the same step that
    // fails when a process ends between the two.
    fs::create_directory(proc.root() / "200" / "stat");
    ProcProcessList list(proc.root());
    std::vector<platform::ProcessDetails> all;
    ASSERT_NO_THROW(all = list.list());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "ok");

    proc.table("tcp", "");
    fs::create_directory(proc.root() / "net" / "udp");
    ProcSocketTable table(proc.root());
    // Declared outside so that only the read and the assignment stand inside the no-throw check.
    core::Result<std::vector<SocketEntry>> rows;
    ASSERT_NO_THROW(rows = table.read());
    // An unreadable udp table comes back as an error that names the file, not as an exception.
    ASSERT_FALSE(rows);
    EXPECT_NE(rows.error().message().find("net/udp"), std::string::npos);
}

// The test binary has to be called platform_tests. That is 14 bytes, so the kernel keeps the name
// whole.
TEST(ProcProcessList, ReadsOwnProcess) {
    ProcProcessList list;
    auto self = list.get(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(self->name, "platform_tests");
    EXPECT_EQ(fs::path(self->exe_path).filename(), "platform_tests");
    EXPECT_FALSE(self->arguments.empty());
    EXPECT_GT(self->memory_bytes, 0u);
    EXPECT_GT(self->start_time, 0);
}

}  // namespace
}  // namespace corvantide::platform::linux_impl
