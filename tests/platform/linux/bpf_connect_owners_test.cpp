#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "platform/linux/bpf_connect_owners.hpp"
#include "support/child_process.hpp"
#include "support/wait.hpp"

namespace corvantide::platform::linux_impl {
namespace {

using namespace std::chrono_literals;

// The loaded program, shared by the cases: loading is the costly part. Null, with the reason, when
// this machine cannot load it.
struct Loaded {
    std::unique_ptr<BpfConnectOwners> owners;
    std::string reason;
};

Loaded& loaded() {
    static Loaded l = [] {
        Loaded out;
        if (::geteuid() != 0) {
            out.reason = "needs root (CAP_BPF and CAP_PERFMON)";
            return out;
        }
        auto opened = BpfConnectOwners::open();
        if (opened)
            out.owners = std::move(*opened);
        else
            out.reason = opened.error().message();
        return out;
    }();
    return l;
}

sockaddr_storage address(bool v6, std::uint16_t port) {
    sockaddr_storage ss{};
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
    }
    return ss;
}

socklen_t length(bool v6) { return v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

std::uint16_t port_of(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A peer on loopback: a TCP listener or a UDP socket bound to a free port.
struct Peer {
    Peer(bool tcp, bool v6)
        : fd(::socket(v6 ? AF_INET6 : AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0)) {
        auto a = address(v6, 0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), length(v6));
        if (tcp) ::listen(fd, 16);
        port = port_of(fd);
    }
    ~Peer() { ::close(fd); }
    int fd;
    std::uint16_t port = 0;
};

struct Case {
    const char* label;
    bool tcp;
    bool v6;
    bool connected;          // UDP: connect() then send(), else sendto()
    bool elsewhere = false;  // from a network namespace of its own, with its own loopback
    bool bind_only = false;  // UDP: bound to a port of its own, nothing sent
};

// Puts the calling process in a new network namespace with its loopback up.
bool own_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return up;
}

// A child process named `name` opens one socket to the peer (a TCP connect, or one datagram), tells its
// local port through a pipe, and exits at once. Its pid and local port.
std::optional<std::pair<pid_t, std::uint16_t>> short_lived_client(const Case& c, std::uint16_t peer_port,
                                                                  const char* name) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_NAME, name);
        if (c.elsewhere && !own_network()) ::_exit(2);
        const int fd = ::socket(c.v6 ? AF_INET6 : AF_INET, c.tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        auto to = address(c.v6, peer_port);
        bool ok;
        if (c.bind_only) {
            auto any = address(c.v6, 0);
            ok = ::bind(fd, reinterpret_cast<sockaddr*>(&any), length(c.v6)) == 0;
        } else if (c.tcp || c.connected) {
            ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), length(c.v6)) == 0;
            if (ok && !c.tcp) ok = ::send(fd, "q", 1, 0) == 1;
        } else {
            ok = ::sendto(fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), length(c.v6)) == 1;
        }
        const std::uint16_t port = ok ? port_of(fd) : 0;
        (void)!::write(pipe_fds[1], &port, sizeof port);
        ::_exit(ok ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::uint16_t port = 0;
    const bool got = child > 0 && ::read(pipe_fds[0], &port, sizeof port) == sizeof port;
    ::close(pipe_fds[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || port == 0) return std::nullopt;
    return std::pair{child, port};
}

std::string self_name() {
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
    const std::string path(self);
    return path.substr(path.rfind('/') + 1);
}

const ConnectOwnerRecord* find(const std::vector<ConnectOwnerRecord>& records, SocketProtocol protocol,
                               std::uint16_t local_port) {
    const ConnectOwnerRecord* found = nullptr;
    for (const auto& r : records) {
        if (r.protocol == protocol && r.local_port == local_port) found = &r;
    }
    return found;
}

TEST(BpfConnectOwners, LoadsAndAttachesOnThisMachine) {
    if (::geteuid() != 0) GTEST_SKIP() << loaded().reason;
    ASSERT_TRUE(loaded().owners) << loaded().reason;
    EXPECT_TRUE(loaded().owners->read(60s)) << "the owner map reads";
}

TEST(BpfConnectOwners, RecordsTheOwnerOfAProcessThatExitedAtOnce) {
    if (!loaded().owners) GTEST_SKIP() << loaded().reason;
    const Case cases[] = {
        {"tcp4", true, false, true},
        {"tcp6", true, true, true},
        {"udp4 sendto", false, false, false},
        {"udp6 sendto", false, true, false},
        {"udp4 connected", false, false, true},
        {"udp4 bind", false, false, false, false, true},
        {"udp6 bind", false, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Binds are seen by the socket hooks only.
        if (c.bind_only && !loaded().owners->tells_ports(SocketProtocol::Udp)) continue;
        Peer peer(c.tcp, c.v6);
        ASSERT_NE(peer.port, 0);
        const auto client = short_lived_client(c, peer.port, "cvt-client");
        ASSERT_TRUE(client) << "the client could not reach its peer";
        const auto [pid, local_port] = *client;

        auto records = loaded().owners->read(60s);
        ASSERT_TRUE(records) << records.error().message();
        const ConnectOwnerRecord* r = find(*records, c.tcp ? SocketProtocol::Tcp : SocketProtocol::Udp, local_port);
        ASSERT_NE(r, nullptr) << "no record for local port " << local_port;
        EXPECT_EQ(r->pid, static_cast<std::uint32_t>(pid));
        // The name the child gave itself, as every other path names it, though its executable is
        // the test program's.
        EXPECT_EQ(r->name, "cvt-client");
        EXPECT_NE(r->name, self_name());
        EXPECT_EQ(r->event, c.bind_only ? OwnerEvent::Bind : c.tcp ? OwnerEvent::Connect : OwnerEvent::Send);
        // Gone before the read: the name is all that is left of it.
        EXPECT_EQ(r->exe_path, "");
        const std::string loopback = c.v6 ? "::1" : "127.0.0.1";
        if (c.bind_only) {
            EXPECT_EQ(r->local_address.text(), loopback);
            EXPECT_EQ(r->remote_port, 0);
        } else if (c.tcp || c.connected) {
            EXPECT_EQ(r->local_address.text(), loopback);
            EXPECT_EQ(r->remote_address.text(), loopback);
            EXPECT_EQ(r->remote_port, peer.port);
        } else {
            // Bound to every address, sending to any: only its port is its own.
            EXPECT_EQ(r->local_address.text(), c.v6 ? "::" : "0.0.0.0");
            EXPECT_EQ(r->remote_port, 0) << "an unconnected socket has no remote end";
        }
        EXPECT_LE(std::chrono::steady_clock::now() - r->at, 10s);
    }
}

TEST(BpfConnectOwners, LeavesOutSocketsOfOtherNetworkNamespaces) {
    if (!loaded().owners) GTEST_SKIP() << loaded().reason;
    // A datagram to a port nobody listens on in the child's own namespace still leaves its socket.
    const auto client = short_lived_client({"udp4 elsewhere", false, false, false, true}, 9, "cvt-elsewhere");
    ASSERT_TRUE(client) << "the client could not send from a namespace of its own";
    auto records = loaded().owners->read(60s);
    ASSERT_TRUE(records);
    for (const auto& r : *records)
        EXPECT_NE(r.pid, static_cast<std::uint32_t>(client->first)) << "port " << r.local_port;
}

TEST(BpfConnectOwners, NamesTheExecutableOfARunningProcessAndLeavesOutOldRecords) {
    if (!loaded().owners) GTEST_SKIP() << loaded().reason;
    Peer peer(true, false);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto to = address(false, peer.port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), length(false)), 0);
    const std::uint16_t local_port = port_of(fd);
    ::close(fd);

    auto records = loaded().owners->read(60s);
    ASSERT_TRUE(records);
    const ConnectOwnerRecord* r = find(*records, SocketProtocol::Tcp, local_port);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pid, static_cast<std::uint32_t>(::getpid()));
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(r->exe_path, self);

    // Asked for records of the last 10 ms until this one is older than that: one that stays in
    // every such reading is never left out, and the wait ends at its limit.
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto young = loaded().owners->read(10ms);
            return young && find(*young, SocketProtocol::Tcp, local_port) == nullptr;
        },
        10s, 5ms))
        << "a record older than the age asked for";
}

// A real python3 started through its link (short name python3, executable python3.11) whose worker
// thread, named on its own as a resolver's are, binds two UDP sockets, sends from one and connects:
// every record names
// the process as the socket tables do, never the thread and never the executable's other name.
TEST(BpfConnectOwners, RecordsNameTheProcessNotTheThreadThatMadeThem) {
    if (!loaded().owners) GTEST_SKIP() << loaded().reason;
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
    Peer udp(false, false);
    Peer tcp(true, false);
    const std::string script =
        "import ctypes, socket, threading\n"
        "def work():\n"
        "    ctypes.CDLL(None).prctl(15, b'isc-net-0000', 0, 0, 0)\n"
        "    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "    u.bind(('127.0.0.1', 0))\n"
        "    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "    b.bind(('127.0.0.1', 0))\n"
        "    u.sendto(b'q', ('127.0.0.1', " +
        std::to_string(udp.port) +
        "))\n"
        "    socket.create_connection(('127.0.0.1', " +
        std::to_string(tcp.port) +
        ")).close()\n"
        "t = threading.Thread(target=work)\n"
        "t.start()\n"
        "t.join()\n";
    test::ChildProcess child({"/usr/bin/python3", "-c", script});
    ASSERT_NE(child.pid(), 0u);
    std::vector<ConnectOwnerRecord> own;
    const auto all_made = [&] {
        auto records = loaded().owners->read(60s);
        if (!records) return false;
        own.clear();
        for (const auto& r : *records)
            if (r.pid == child.pid()) own.push_back(r);
        // A bound socket's send within the second keeps its bind's record (same socket, same process).
        const auto udp_records = std::count_if(own.begin(), own.end(),
                                               [](const auto& r) { return r.protocol == SocketProtocol::Udp; });
        const bool connect = std::any_of(own.begin(), own.end(),
                                         [](const auto& r) { return r.event == OwnerEvent::Connect; });
        return connect && udp_records >= (loaded().owners->tells_ports(SocketProtocol::Udp) ? 2 : 1);
    };
    ASSERT_TRUE(test::wait_until(all_made, 10s, 5ms)) << [&] {
        std::string kinds;
        for (const auto& r : own) kinds += std::to_string(static_cast<int>(r.event)) + " " + r.name + "; ";
        return kinds;
    }();
    for (const auto& r : own) EXPECT_EQ(r.name, "python3") << "event " << static_cast<int>(r.event);
}

// The port events told since the last call, of this process only (other tests and programs open
// sockets too), and the count of lost ones.
std::vector<PortEvent> own_events(std::uint64_t* lost = nullptr) {
    std::vector<PortEvent> all;
    const std::uint64_t l = loaded().owners->take_port_events(all);
    if (lost) *lost = l;
    std::vector<PortEvent> own;
    for (const auto& e : all) {
        if (e.kind != PortEvent::Kind::Open || e.pid == static_cast<std::uint32_t>(::getpid())) own.push_back(e);
    }
    return own;
}

const PortEvent* opened(const std::vector<PortEvent>& events, SocketProtocol protocol, std::uint16_t port) {
    for (const auto& e : events) {
        if (e.kind == PortEvent::Kind::Open && e.protocol == protocol && e.local_port == port) return &e;
    }
    return nullptr;
}

bool closed(const std::vector<PortEvent>& events, const PortEvent& open) {
    for (const auto& e : events) {
        if (e.kind == PortEvent::Kind::Close && e.protocol == open.protocol && e.socket == open.socket) return true;
    }
    return false;
}

TEST(BpfConnectOwners, TellsEveryPortASocketTakesAndGivesBack) {
    if (!loaded().owners) GTEST_SKIP() << loaded().reason;
    ASSERT_TRUE(loaded().owners->tells_ports(SocketProtocol::Tcp));
    (void)own_events();
    struct Way {
        const char* label;
        bool tcp;
        bool v6;
        // TCP: listen on a bound port, else connect from an unbound socket; UDP: bind, else a first
        // datagram from an unbound socket.
        bool bound;
    };
    const Way ways[] = {
        {"tcp4 listen", true, false, true},       {"tcp6 listen", true, true, true},
        {"tcp4 connect", true, false, false},     {"tcp6 connect", true, true, false},
        {"udp4 bind", false, false, true},        {"udp6 bind", false, true, true},
        {"udp4 first send", false, false, false}, {"udp6 first send", false, true, false},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.label);
        const auto protocol = w.tcp ? SocketProtocol::Tcp : SocketProtocol::Udp;
        if (!w.tcp && !loaded().owners->tells_ports(protocol)) {
            std::cout << "UDP ports are not told here: " << loaded().owners->udp_ports_off() << "\n";
            continue;
        }
        Peer peer(w.tcp, w.v6);
        const int fd = ::socket(w.v6 ? AF_INET6 : AF_INET, (w.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        auto any = address(w.v6, 0);
        auto to = address(w.v6, peer.port);
        if (w.bound) {
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), length(w.v6)), 0);
            if (w.tcp) {
                ASSERT_EQ(::listen(fd, 4), 0);
            }
        } else if (w.tcp) {
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), length(w.v6)), 0);
        } else {
            ASSERT_EQ(::sendto(fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), length(w.v6)), 1);
            ASSERT_EQ(::sendto(fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), length(w.v6)), 1);
        }
        const std::uint16_t port = port_of(fd);
        const auto before_close = own_events();
        const PortEvent* open = opened(before_close, protocol, port);
        ASSERT_NE(open, nullptr) << "no open told for port " << port;
        int opens = 0;
        for (const auto& e : before_close) opens += e.kind == PortEvent::Kind::Open && e.socket == open->socket;
        EXPECT_EQ(opens, 1) << "one socket's port is told once";
        const PortEvent kept = *open;
        // A connection holds its port until its close is done: reset, so that it is done at once.
        if (w.tcp && !w.bound) {
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(fd);
        EXPECT_TRUE(closed(own_events(), kept)) << "its close";
    }
    std::uint64_t lost = 0;
    (void)own_events(&lost);
    EXPECT_EQ(lost, 0u);
}

}  // namespace
}  // namespace corvantide::platform::linux_impl
