// Views over this machine: the socket tables with their owners, and reverse name lookups through
// the system resolver.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "api/views/ports.hpp"
#include "api/views_fixture.hpp"
#include "platform/linux/proc_process_list.hpp"
#include "platform/linux/proc_socket_table.hpp"

namespace corvantide::api::testing {
namespace {

// A socket bound to 127.0.0.1 on a free port; listening when it is a TCP socket.
struct OpenSocket {
    explicit OpenSocket(int type) : fd(::socket(AF_INET, type, 0)) {
        // Zeroing leaves the port at 0, which asks the kernel to pick a free one during bind.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        // Only stream sockets can listen; a datagram socket is complete once it is bound.
        if (type == SOCK_STREAM) {
            EXPECT_EQ(::listen(fd, 1), 0);
        }
        // `sa` still holds port 0 after bind, so the port that was really assigned has to be read
        // back from the kernel.
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~OpenSocket() { ::close(fd); }
    int fd;
    std::uint16_t port = 0;
};

// Takes the expected name from the same kind of process list that the fixture gives to the view,
// so the test does not depend on what its binary is called. Empty when the process is not found.
std::string own_name() {
    platform::linux_impl::ProcProcessList list;
    auto me = list.get(static_cast<std::uint32_t>(::getpid()));
    return me ? me->name : std::string();
}

TEST_F(ViewsTest, PortsListsTheTestsOwnSocketsWithItsPidAndName) {
    OpenSocket tcp(SOCK_STREAM);
    OpenSocket udp(SOCK_DGRAM);
    auto v = get_json("/api/ports");
    // These point into `v`, which is neither changed nor destroyed before the last check.
    const json::Value* tcp_entry = nullptr;
    const json::Value* udp_entry = nullptr;
    std::int64_t listening = 0;
    int last_rank = 0;
    for (std::size_t i = 0; i < size_of(at(v, "sockets")); ++i) {
        const auto& s = item(at(v, "sockets"), i);
        const std::string state = *at(s, "state").as_string();
        // Mirrors the view's sort order: listening sockets, then those without a state, then
        // established ones, then the rest. All remaining states share rank 3, so their order among
        // themselves is not checked here; the listing test with written tables pins it.
        const int rank = state == "LISTEN" ? 0 : state == "-" ? 1 : state == "ESTABLISHED" ? 2 : 3;
        EXPECT_GE(rank, last_rank) << json::to_text(s);
        last_rank = rank;
        // Counted again from the entries, to be compared with the `listening` total that the view
        // reports.
        if (state == "LISTEN") ++listening;
        const auto port = at(s, "local_port").as_u64();
        // Protocol and port together identify the entry, as a TCP and a UDP socket may hold the
        // same port number.
        if (*at(s, "protocol").as_string() == "TCP" && port == tcp.port) tcp_entry = &s;
        if (*at(s, "protocol").as_string() == "UDP" && port == udp.port) udp_entry = &s;
    }
    EXPECT_EQ(at(v, "listening"), json::Value(listening));
    EXPECT_EQ(at(v, "total"), json::Value(static_cast<std::uint64_t>(size_of(at(v, "sockets")))));
    // ASSERT, because both pointers are dereferenced below.
    ASSERT_NE(tcp_entry, nullptr) << json::to_text(v);
    ASSERT_NE(udp_entry, nullptr);
    const json::Value pid(static_cast<std::uint32_t>(::getpid()));
    // Compares the entry as a whole, so an added, lost or renamed member fails the test. The
    // executable path varies with the build location and is therefore copied from the answer
    // itself; the check after this one only makes sure that it is not null.
    EXPECT_EQ(json::to_text(*tcp_entry),
              fmt::format(R"({{"exe_path":{},"family":"IPv4","local_addr":"127.0.0.1","local_port":{},"pid":{},)"
                          R"("process":{},"protocol":"TCP","remote_addr":"0.0.0.0","remote_port":0,"state":"LISTEN"}})",
                          json::to_text(at(*tcp_entry, "exe_path")), tcp.port, ::getpid(),
                          json::to_text(json::Value(own_name()))));
    EXPECT_FALSE(at(*tcp_entry, "exe_path").is_null());
    EXPECT_EQ(at(*udp_entry, "state"), json::Value("-"));
    // An unconnected UDP socket has null for its remote side, whereas the listening TCP socket
    // above shows a zero address and port 0.
    EXPECT_TRUE(at(*udp_entry, "remote_addr").is_null());
    EXPECT_TRUE(at(*udp_entry, "remote_port").is_null());
    EXPECT_EQ(at(*udp_entry, "pid"), pid);
}

// Socket tables written as the kernel writes them, so every state and the sort are pinned.
TEST(PortsListing, SortsByStateRankProtocolAndPortKeepingListingOrder) {
    // Both readers take this directory as their root in place of the machine's own, so the entries
    // are fully known.
    test::TempDir root;
    std::filesystem::create_directories(root.path() / "net");
    const char* header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // Only the addresses, state and inode vary. Addresses and ports are hexadecimal, and the IPv4
    // bytes are reversed: 0100007F is loopback, and port 0050 is 80.
    auto row = [](int n, const char* local, const char* remote, const char* st, int inode) {
        return fmt::format("{:4}: {} {} {} 00000000:00000000 00:00000000 00000000  1000        0 {} 1\n", n, local,
                           remote, st, inode);
    };
    // Each stream is a temporary that is closed at the end of its statement, so the rows are on
    // disk before the tables are read. The rows stand in a different order from the expected
    // result: TIME_WAIT (06, port 0010, which is 16) comes before CLOSE_WAIT (08, port 0009).
    std::ofstream(root.path() / "net/tcp")
        << header << row(0, "0100007F:0050", "00000000:0000", "0A", 0)
        << row(1, "0100007F:0016", "0100007F:D431", "01", 0) << row(2, "0100007F:0010", "0100007F:D432", "06", 0)
        << row(3, "0100007F:0009", "0100007F:D433", "08", 0);
    // The kernel writes a state code for UDP too, here 07, but the listing must show "-" for it.
    std::ofstream(root.path() / "net/udp") << header << row(0, "00000000:0035", "00000000:0000", "07", 0);
    // The second row carries state 0C, which the listing is expected to call UNKNOWN.
    std::ofstream(root.path() / "net/tcp6")
        << header << row(0, "00000000000000000000000000000000:0050", "00000000000000000000000000000000:0000", "0A", 0)
        << row(1, "00000000000000000000000000000000:0051", "00000000000000000000000000000000:0000", "0C", 0);
    // A table with just its header is valid and adds no entries.
    std::ofstream(root.path() / "net/udp6") << header;
    platform::linux_impl::ProcSocketTable sockets(root.path());
    platform::linux_impl::ProcProcessList processes(root.path());
    auto entries = views::list_ports_blocking(sockets, processes);
    std::string order;
    for (const auto& e : entries) order += fmt::format("{}/{}/{}/{} ", e.state, e.protocol, e.local_addr, e.local_port);
    // The two listeners tie on rank, protocol and port 80, so they keep their listing order, IPv4
    // first. The last three share a rank and a protocol and are ordered by port: 9, 16, 81. That
    // puts CLOSE_WAIT ahead of TIME_WAIT although its row was written later.
    EXPECT_EQ(order,
              "LISTEN/TCP/127.0.0.1/80 LISTEN/TCP/::/80 -/UDP/0.0.0.0/53 ESTABLISHED/TCP/127.0.0.1/22 "
              "CLOSE_WAIT/TCP/127.0.0.1/9 TIME_WAIT/TCP/127.0.0.1/16 UNKNOWN/TCP/::/81 ");
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[1].family, "IPv6");
    // Every row has inode 0 and the directory holds no processes, so no owner can be found.
    EXPECT_FALSE(entries[0].pid.has_value());
    EXPECT_FALSE(entries[2].remote_addr.has_value());
}

// Missing tables lead to an empty list, not to an exception or an error for the caller to handle.
TEST(PortsListing, ListingFailureGivesEmpty) {
    test::TempDir root;  // no net/ tables at all
    platform::linux_impl::ProcSocketTable sockets(root.path());
    platform::linux_impl::ProcProcessList processes(root.path());
    EXPECT_TRUE(views::list_ports_blocking(sockets, processes).empty());
}

// Needs a machine whose resolver has a name for the IPv4 loopback address.
TEST_F(ViewsTest, ReverseLookupThroughTheSystemResolver) {
    auto loopback = get_json("/api/rdns/127.0.0.1");
    EXPECT_EQ(at(loopback, "ip"), json::Value("127.0.0.1"));
    EXPECT_EQ(at(loopback, "resolved"), json::Value(true));
    EXPECT_TRUE(at(loopback, "hostname").as_string() != nullptr);
    // A resolver may hand back the address as text when it knows no name; that must not pass for a
    // host name.
    EXPECT_NE(*at(loopback, "hostname").as_string(), "127.0.0.1");

    // After percent-decoding, none of these is a plain address: a word, a leading space (%20), an
    // added port, a zone suffix (%25 is the percent sign) and a NUL byte.
    struct Case {
        const char* target;
        const char* ip;
    } unresolved[] = {
        {"/api/rdns/not-an-ip", "not-an-ip"},
        {"/api/rdns/%201.2.3.4", " 1.2.3.4"},
        {"/api/rdns/1.2.3.4:80", "1.2.3.4:80"},
        {"/api/rdns/fe80::1%25eth0", "fe80::1%eth0"},
        {"/api/rdns/%00", std::string_view("\0", 1).data()},
    };
    for (const auto& c : unresolved) {
        Response r = get(c.target);
        // Text that is no address is still answered with 200; `resolved` alone tells that there is
        // no name.
        EXPECT_EQ(r.status, 200) << c.target;
        auto v = json::parse(r.body);
        ASSERT_TRUE(v) << r.body;
        EXPECT_EQ(at(*v, "resolved"), json::Value(false)) << c.target;
        EXPECT_TRUE(at(*v, "hostname").is_null()) << c.target;
    }
    EXPECT_EQ(get("/api/rdns/not-an-ip").body, R"({"hostname":null,"ip":"not-an-ip","resolved":false})");
    // %3A is a colon, so the path must be decoded before the address is read and echoed.
    EXPECT_EQ(at(get_json("/api/rdns/%3A%3A1"), "ip"), json::Value("::1"));
}

// The two views treat a missing pool differently: the port listing answers as if there were no
// sockets, while the reverse lookup reports an error with status 500.
TEST_F(ViewsTest, BlockingViewsWithoutAPoolStillAnswer) {
    state.blocking = nullptr;
    EXPECT_EQ(get("/api/ports").body, R"({"established":0,"listening":0,"sockets":[],"total":0})");
    Response r = get("/api/rdns/127.0.0.1");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "lookup task: no blocking pool");
}

}  // namespace
}  // namespace corvantide::api::testing
