#include "capture/port_mapper.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fakes/fake_connect_owners.hpp"
#include "fakes/fake_platform.hpp"

namespace corvantide::capture {
namespace {

using namespace std::chrono_literals;
using platform::SocketProtocol;

class PortMapperTest : public ::testing::Test {
protected:
    PortMapperTest()
        : sockets(std::make_shared<test::FakeSocketTable>()),
          processes(std::make_shared<test::FakeProcessList>()),
          cache(processes) {}

    PortMapper make() {
        return PortMapper(
            sockets,
            [this](std::uint32_t pid) -> std::optional<ProcessEventRecord> {
                auto it = events.find(pid);
                if (it == events.end()) return std::nullopt;
                return it->second;
            },
            nullptr, clock.fn());
    }

    std::shared_ptr<test::FakeSocketTable> sockets;
    std::shared_ptr<test::FakeProcessList> processes;
    ProcessCache cache;
    test::ManualClock clock;
    std::map<std::uint32_t, ProcessEventRecord> events;
};

TEST_F(PortMapperTest, FirstPortWinsThenRecentOwners) {
    events[10] = {"nginx", "/usr/sbin/nginx", "nginx -g daemon"};
    events[20] = {"curl", "/usr/bin/curl", "curl example"};
    sockets->add(SocketProtocol::Tcp, 80, 10, false, platform::kTcpStateListen);
    sockets->add(SocketProtocol::Tcp, 50000, 20);
    auto mapper = make();
    mapper.refresh();

    // Both ports are local: the source port's owner is taken.
    EXPECT_EQ(mapper.lookup_tcp_port(80, 50000)->name, "nginx");
    EXPECT_EQ(mapper.lookup_tcp_port(50000, 80)->name, "curl");
    EXPECT_EQ(mapper.lookup_tcp_port(1, 80)->name, "nginx");
    EXPECT_FALSE(mapper.lookup_udp_port(80, 50000));
    EXPECT_EQ(mapper.listening_tcp_ports(), std::vector<std::uint16_t>{80});

    // The client socket closes: the recent map still knows it for less than 60 s.
    sockets->rows.erase(sockets->rows.begin() + 1);
    clock.advance(30s);
    mapper.refresh();
    EXPECT_EQ(mapper.lookup_tcp_port(50000, 443)->name, "curl");
    clock.advance(29s);
    EXPECT_EQ(mapper.lookup_tcp_port(50000, 443)->name, "curl");
    clock.advance(1s);  // 60 s after the last refresh that saw it
    EXPECT_FALSE(mapper.lookup_tcp_port(50000, 443));
    mapper.refresh();
    EXPECT_FALSE(mapper.lookup_tcp_port(50000, 443));
}

TEST_F(PortMapperTest, Ipv6RowWinsAndUnknownPidsGetAName) {
    events[10] = {"v4", "/bin/v4", ""};
    events[11] = {"v6", "/bin/v6", ""};
    sockets->add(SocketProtocol::Tcp, 8080, 10);
    sockets->add(SocketProtocol::Udp, 8080, 10);
    sockets->add(SocketProtocol::Tcp, 8080, 11, true);
    sockets->add(SocketProtocol::Udp, 5353, 1234);
    sockets->add(SocketProtocol::Udp, 9999, 0);  // no owner: not mapped
    auto mapper = make();
    mapper.refresh();
    EXPECT_EQ(mapper.lookup_tcp_port(8080, 0)->name, "v6");
    EXPECT_EQ(mapper.lookup_udp_port(8080, 0)->name, "v4");
    EXPECT_EQ(*mapper.lookup_udp_port(5353, 0), (PortOwner{"pid:1234", "", 1234}));
    EXPECT_FALSE(mapper.lookup_udp_port(9999, 0));
}

TEST_F(PortMapperTest, ResolveTakesCommandLineFromCacheThenMonitor) {
    events[1234] = {"ignored", "", "from monitor"};
    processes->add(1234, "worker", "/usr/bin/worker", {"worker", "--from-cache"});
    sockets->add(SocketProtocol::Tcp, 5000, 1234);
    sockets->add(SocketProtocol::Tcp, 5001, 77);
    events[77] = {"svc", "/usr/bin/svc", "svc --monitor"};
    auto mapper = make();
    mapper.refresh();

    // Not in the cache yet: the monitor's command line.
    EXPECT_EQ(mapper.resolve_tcp_process(5000, 443, cache).command_line, "from monitor");
    cache.refresh();
    EXPECT_EQ(mapper.resolve_tcp_process(5000, 443, cache),
              (ProcessIdentity{"ignored", "", 1234, "worker --from-cache"}));
    EXPECT_EQ(mapper.resolve_tcp_process(443, 5001, cache),
              (ProcessIdentity{"svc", "/usr/bin/svc", 77, "svc --monitor"}));
}

// A packet from a local port to 127.0.0.1:443, the peer of the fake's TCP records.
PacketEnds to_443(std::uint16_t local_port) {
    const auto lo = *platform::IpAddress::parse("127.0.0.1");
    return PacketEnds::of(lo, local_port, lo, 443);
}

TEST_F(PortMapperTest, ConnectTimeRecordsComeBeforeTheTables) {
    auto recorded = std::make_shared<test::FakeConnectOwners>();
    events[30] = {"firefox", "/usr/lib/firefox/firefox", "firefox"};
    events[40] = {"bash", "/usr/bin/bash", "bash"};
    // Closed before the refresh, by a process that has exited: only its record is left.
    recorded->add(SocketProtocol::Tcp, 41000, 555, "curl");
    // A DNS query by a process the monitor has not seen yet, still running.
    recorded->add(SocketProtocol::Udp, 42000, 556, "dig", "/usr/bin/dig");
    // The monitor knows the recorded pid: its name and path, as for the tables' rows.
    recorded->add(SocketProtocol::Tcp, 43000, 30, "firefox");
    // The tables list a socket under the lowest pid holding it (a shell that passed it on); the
    // process that connected is the recorded one.
    sockets->add(SocketProtocol::Tcp, 44000, 40);
    sockets->rows.back().pids = {40, 557};
    recorded->add(SocketProtocol::Tcp, 44000, 557, "nc", "/usr/bin/nc");
    // The monitor saw the pid before it ran the program that connected (a shell started by `ip
    // netns exec`): the recorded program names it.
    events[31] = {"ip", "/usr/bin/ip", "ip netns exec ns bash"};
    recorded->add(SocketProtocol::Tcp, 43001, 31, "bash", "/usr/bin/bash");
    // A pid the monitor lacks that both sources list takes the recorded name.
    sockets->add(SocketProtocol::Tcp, 45000, 558);
    recorded->add(SocketProtocol::Udp, 45001, 558, "python3", "/usr/bin/python3.11");
    // A port the tables now list for another connection of another process: the older record
    // of its former owner does not take it over.
    events[559] = {"python3", "/usr/bin/python3", ""};
    sockets->add_connected(SocketProtocol::Tcp, 46000, 559, "127.0.0.1", 8080);
    recorded->add(SocketProtocol::Tcp, 46000, 560, "curl");
    // A bind's record carries the short name alone, cut to 15 characters: it does not displace
    // the monitor's record of a process with a longer name.
    events[561] = {"systemd-resolved", "/usr/lib/systemd/systemd-resolved", ""};
    sockets->add(SocketProtocol::Udp, 47000, 561);
    recorded->add(SocketProtocol::Udp, 47000, 561, "systemd-resolve").event = platform::OwnerEvent::Bind;
    auto mapper = make();
    mapper.set_connect_owners(recorded);
    mapper.refresh();

    const auto lo = *platform::IpAddress::parse("127.0.0.1");
    EXPECT_EQ(mapper.lookup_tcp(PacketEnds::of(lo, 46000, lo, 8080))->name, "python3");
    EXPECT_EQ(*mapper.lookup_tcp(to_443(41000)), (PortOwner{"curl", "", 555}));
    EXPECT_EQ(*mapper.lookup_udp_port(42000, 53), (PortOwner{"dig", "/usr/bin/dig", 556}));
    EXPECT_EQ(*mapper.lookup_tcp(to_443(43000)), (PortOwner{"firefox", "/usr/lib/firefox/firefox", 30}));
    EXPECT_EQ(*mapper.lookup_tcp(to_443(43001)), (PortOwner{"bash", "/usr/bin/bash", 31}));
    EXPECT_EQ(*mapper.lookup_tcp(to_443(44000)), (PortOwner{"nc", "/usr/bin/nc", 557}));
    EXPECT_EQ(*mapper.lookup_tcp(to_443(45000)), (PortOwner{"python3", "/usr/bin/python3.11", 558}));
    EXPECT_EQ(*mapper.lookup_udp_port(47000, 53),
              (PortOwner{"systemd-resolved", "/usr/lib/systemd/systemd-resolved", 561}));
    EXPECT_EQ(mapper.resolve_tcp_process(to_443(41000), cache), (ProcessIdentity{"curl", "", 555, ""}));
    // Only the records of the recent owners' window are asked for.
    EXPECT_EQ(recorded->last_max_age, mapper.recent_ttl());
}

TEST_F(PortMapperTest, TheRefreshersReadingsAskForTheRecordsSinceTheLastOneThatRead) {
    auto recorded = std::make_shared<test::FakeConnectOwners>();
    auto mapper = make();
    mapper.set_connect_owners(recorded);
    auto collect = mapper.collector();
    // Each step: time passed, whether the tables can be read, the records' window asked for.
    struct Step {
        std::chrono::seconds after;
        bool tables;
        std::chrono::seconds window;
    };
    const std::vector<Step> steps = {
        {0s, true, 60s},   // the first: the whole minute
        {2s, true, 3s},    // since the last, and a second more
        {2s, false, 3s},   // tables unreadable: no records are read at all
        {2s, true, 5s},    // so the next reaches back to the last reading that read
        {90s, true, 60s},  // never more than the minute
    };
    for (const auto& step : steps) {
        clock.advance(step.after);
        if (step.tables)
            sockets->failure.reset();
        else
            sockets->failure = "gone";
        const int reads = recorded->reads;
        (void)collect();
        if (!step.tables) {
            EXPECT_EQ(recorded->reads, reads);
            continue;
        }
        EXPECT_EQ(recorded->last_max_age, step.window);
    }
}

TEST_F(PortMapperTest, NewestRecordWinsAPortAndUnreadableRecordsLeaveTheTables) {
    auto recorded = std::make_shared<test::FakeConnectOwners>();
    recorded->now = std::chrono::steady_clock::time_point(100s);
    recorded->add(SocketProtocol::Tcp, 41000, 555, "old", "", recorded->now - 20s);
    recorded->add(SocketProtocol::Tcp, 41000, 556, "new", "", recorded->now - 1s);
    events[10] = {"nginx", "/usr/sbin/nginx", ""};
    sockets->add(SocketProtocol::Tcp, 80, 10);
    auto mapper = make();
    mapper.set_connect_owners(recorded);
    mapper.refresh();
    EXPECT_EQ(mapper.lookup_tcp(to_443(41000))->name, "new");

    recorded->failure = "map gone";
    clock.advance(2s);
    mapper.refresh();
    EXPECT_EQ(mapper.lookup_tcp_port(80, 50000)->name, "nginx");
    EXPECT_EQ(mapper.lookup_tcp(to_443(41000))->name, "new") << "still among the recent owners";
}

TEST_F(PortMapperTest, MissForcesOneRefreshAndSecondLookupOnlyWhenMapsGrew) {
    auto mapper = make();
    mapper.refresh();
    const int base = sockets->reads;

    // Nothing new: one forced refresh, "unknown".
    EXPECT_EQ(mapper.resolve_udp_process(40000, 53, cache), ProcessIdentity{});
    EXPECT_EQ(sockets->reads, base + 1);

    // A socket appears between refreshes: the forced refresh finds it.
    events[5] = {"dig", "/usr/bin/dig", "dig"};
    sockets->add(SocketProtocol::Udp, 40000, 5);
    EXPECT_EQ(mapper.resolve_udp_process(40000, 53, cache).name, "dig");
    EXPECT_EQ(sockets->reads, base + 2);
    EXPECT_EQ(mapper.resolve_udp_process(40000, 53, cache).name, "dig");
    EXPECT_EQ(sockets->reads, base + 2) << "a hit needs no refresh";

    // A refresh that only replaces an owner (map size unchanged) does not count as growth.
    sockets->rows.clear();
    sockets->add(SocketProtocol::Udp, 40001, 5);
    clock.advance(61s);
    mapper.refresh();  // 40000 has left the live map; 40001 replaced it
    clock.advance(1s);
    EXPECT_FALSE(mapper.refresh_on_miss());
}

TEST_F(PortMapperTest, FailedReadKeepsMapsAndCadence) {
    events[10] = {"nginx", "", ""};
    sockets->add(SocketProtocol::Tcp, 80, 10);
    auto mapper = make();
    EXPECT_TRUE(mapper.refresh_due());
    mapper.refresh();
    const auto first = mapper.last_refresh();
    EXPECT_FALSE(mapper.refresh_due());

    clock.advance(1s);
    EXPECT_FALSE(mapper.refresh_due());
    clock.advance(1s);
    EXPECT_TRUE(mapper.refresh_due());

    sockets->failure = "permission denied";
    mapper.refresh();
    EXPECT_EQ(mapper.last_refresh(), first);
    EXPECT_TRUE(mapper.refresh_due());
    EXPECT_EQ(mapper.lookup_tcp_port(80, 0)->name, "nginx");
}

TEST_F(PortMapperTest, WithoutMonitorNamesComeFromTheProcessList) {
    processes->add(42, "postgres", "/usr/lib/postgresql/bin/postgres");
    sockets->add(SocketProtocol::Tcp, 5432, 42);
    sockets->add(SocketProtocol::Tcp, 5433, 43);
    PortMapper mapper(sockets, nullptr, processes, clock.fn());
    mapper.refresh();
    EXPECT_EQ(*mapper.lookup_tcp_port(5432, 0), (PortOwner{"postgres", "/usr/lib/postgresql/bin/postgres", 42}));
    EXPECT_EQ(mapper.lookup_tcp_port(5433, 0)->name, "pid:43");
}

TEST_F(PortMapperTest, KeptIdentityFollowsTheProcessCache) {
    events[1234] = {"worker", "/usr/bin/worker", "from monitor"};
    sockets->add(SocketProtocol::Tcp, 5000, 1234);
    auto mapper = make();
    mapper.refresh();
    EXPECT_EQ(mapper.resolve_tcp_process(5000, 443, cache).command_line, "from monitor");

    // The cache learns the pid: the kept identity reads the cache's command line.
    processes->add(1234, "worker", "/usr/bin/worker", {"worker", "--from-cache"});
    cache.refresh();
    EXPECT_EQ(mapper.resolve_tcp_process(5000, 443, cache),
              (ProcessIdentity{"worker", "/usr/bin/worker", 1234, "worker --from-cache"}));

    // Another cache (sharing nothing) answers for itself, whatever the first one held.
    auto other_processes = std::make_shared<test::FakeProcessList>();
    other_processes->add(1234, "worker", "/usr/bin/worker", {"worker", "--other"});
    ProcessCache other(other_processes);
    EXPECT_EQ(mapper.resolve_tcp_process(5000, 443, other).command_line, "from monitor") << "its map is empty";
    other.refresh();
    EXPECT_EQ(mapper.resolve_tcp_process(5000, 443, other).command_line, "worker --other");
    EXPECT_EQ(mapper.resolve_tcp_process(5000, 443, cache).command_line, "worker --from-cache");

    // The pid leaves the cache: back to the monitor's command line, as read by the latest refresh.
    processes->processes.clear();
    const auto before = cache.generation();
    cache.refresh();
    EXPECT_NE(cache.generation(), before);
    events[1234].command_line = "monitor again";
    EXPECT_EQ(mapper.resolve_tcp_process(5000, 443, cache).command_line, "from monitor");
    mapper.refresh();
    EXPECT_EQ(mapper.resolve_tcp_process(5000, 443, cache).command_line, "monitor again");

    // A refresh that changes nothing in the cache keeps its generation.
    const auto unchanged = cache.generation();
    cache.refresh();
    EXPECT_EQ(cache.generation(), unchanged);
}

TEST_F(PortMapperTest, IdentitiesAreKeptAcrossRefreshesAndUnknownIsShared) {
    events[10] = {"nginx", "/usr/sbin/nginx", "nginx"};
    sockets->add(SocketProtocol::Tcp, 80, 10);
    auto mapper = make();
    mapper.refresh();
    const ProcessIdentity& first = mapper.resolve_tcp_process(80, 50000, cache);
    EXPECT_EQ(first.name, "nginx");

    // Many new owners grow the owner table; an unchanged owner keeps the very same identity.
    for (std::uint16_t port = 1000; port < 4000; ++port) sockets->add(SocketProtocol::Udp, port, port);
    mapper.refresh();
    EXPECT_EQ(&mapper.resolve_tcp_process(80, 50000, cache), &first);
    EXPECT_EQ(first, (ProcessIdentity{"nginx", "/usr/sbin/nginx", 10, "nginx"}));
    EXPECT_EQ(mapper.resolve_udp_process(3999, 53, cache).name, "pid:3999");

    // The owner of the port changes: the new answer is the new owner's.
    events[10] = {"nginx-new", "/usr/sbin/nginx", "nginx"};
    mapper.refresh();
    EXPECT_EQ(mapper.resolve_tcp_process(80, 50000, cache).name, "nginx-new");

    const ProcessIdentity& unknown = mapper.resolve_tcp_process(9, 9, cache);
    EXPECT_EQ(unknown, ProcessIdentity{});
    EXPECT_EQ(&mapper.resolve_udp_process(9, 9, cache), &unknown);
}

TEST_F(PortMapperTest, RecentOwnersExpireAndTheLatestOwnerOfAPortIsRemembered) {
    events[1] = {"old", "", ""};
    events[2] = {"new", "", ""};
    sockets->add(SocketProtocol::Udp, 7000, 1);
    auto mapper = make();
    mapper.refresh();

    // Another process takes the port, then closes it: the recent map keeps the latest owner.
    clock.advance(10s);
    sockets->rows.clear();
    sockets->add(SocketProtocol::Udp, 7000, 2);
    mapper.refresh();
    sockets->rows.clear();
    clock.advance(10s);
    mapper.refresh();
    EXPECT_EQ(mapper.resolve_udp_process(7000, 53, cache).name, "new");
    EXPECT_FALSE(mapper.lookup_tcp_port(7000, 53)) << "protocols are kept apart";

    // 60 s after the last refresh that saw it, a refresh drops it for good, even for a clock
    // that then reads earlier.
    clock.advance(50s);
    mapper.refresh();
    EXPECT_EQ(mapper.resolve_udp_process(7000, 53, cache), ProcessIdentity{});
    clock.advance(-50s);
    EXPECT_FALSE(mapper.lookup_udp_port(7000, 53));
}

TEST_F(PortMapperTest, RefreshAfterManyPortsClearsTheOldOnes) {
    for (std::uint32_t port = 1; port <= 60000; port += 2) {
        sockets->add(SocketProtocol::Tcp, static_cast<std::uint16_t>(port), 100 + port % 7);
        sockets->add(SocketProtocol::Udp, static_cast<std::uint16_t>(port), 200 + port % 5);
    }
    auto mapper = make();
    mapper.refresh();
    EXPECT_EQ(mapper.lookup_tcp_port(59999, 0)->pid, 100u + 59999 % 7);
    EXPECT_EQ(mapper.lookup_udp_port(1, 0)->pid, 201u);

    sockets->rows.clear();
    sockets->add(SocketProtocol::Tcp, 2, 300);
    clock.advance(1s);
    mapper.refresh();
    // Gone from the live map, still recent.
    EXPECT_EQ(mapper.lookup_tcp_port(59999, 0)->pid, 100u + 59999 % 7);
    clock.advance(60s);
    mapper.refresh();
    for (std::uint32_t port = 1; port <= 60000; port += 2) {
        ASSERT_FALSE(mapper.lookup_tcp_port(static_cast<std::uint16_t>(port), 0)) << port;
        ASSERT_FALSE(mapper.lookup_udp_port(static_cast<std::uint16_t>(port), 0)) << port;
    }
    EXPECT_EQ(mapper.lookup_tcp_port(2, 0)->name, "pid:300");

    // The live counts started again from the new tables: one new socket is growth.
    sockets->add(SocketProtocol::Udp, 1, 400);
    EXPECT_TRUE(mapper.refresh_on_miss());
    EXPECT_EQ(mapper.resolve_udp_process(1, 0, cache).pid, 400u);
}

PacketEnds ends(const char* src, std::uint16_t src_port, const char* dst, std::uint16_t dst_port) {
    return PacketEnds::of(*platform::IpAddress::parse(src), src_port, *platform::IpAddress::parse(dst), dst_port);
}

// A local port that another program takes within the minute, for another peer, is not named after
// its former owner; the same connection, or a listening or unconnected socket's port, still is.
TEST_F(PortMapperTest, RecentOwnersOfConnectedSocketsAreKeptByConnection) {
    events[1] = {"curl", "/usr/bin/curl", ""};
    events[2] = {"nginx", "/usr/sbin/nginx", ""};
    events[3] = {"named", "/usr/sbin/named", ""};
    sockets->add_connected(SocketProtocol::Tcp, 40000, 1, "198.18.0.2", 9100);
    sockets->add(SocketProtocol::Tcp, 80, 2, false, platform::kTcpStateListen);
    sockets->add(SocketProtocol::Udp, 53, 3, false, 7);
    // A dual-stack socket's IPv4 peer, as the IPv6 table shows it.
    sockets->add_connected(SocketProtocol::Udp, 40001, 1, "::ffff:198.18.0.9", 53, true);
    auto mapper = make();
    mapper.refresh();
    sockets->rows.clear();
    clock.advance(10s);
    mapper.refresh();

    struct Case {
        const char* what;
        bool tcp;
        PacketEnds packet;
        std::optional<std::string> owner;
    };
    const Case cases[] = {
        {"the closed connection, outbound", true, ends("198.18.0.1", 40000, "198.18.0.2", 9100), "curl"},
        {"the closed connection, inbound", true, ends("198.18.0.2", 9100, "198.18.0.1", 40000), "curl"},
        {"its port toward another peer port", true, ends("198.18.0.1", 40000, "198.18.0.2", 9101), std::nullopt},
        {"its port toward another peer", true, ends("198.18.0.1", 40000, "198.18.0.3", 9100), std::nullopt},
        {"its port, addresses unknown", true, PacketEnds::ports(40000, 9100), std::nullopt},
        {"a listening port, any peer", true, ends("198.18.0.7", 5555, "198.18.0.1", 80), "nginx"},
        {"an unconnected port, any peer", false, ends("198.18.0.8", 5353, "198.18.0.1", 53), "named"},
        {"a mapped peer matches its IPv4 packets", false, ends("198.18.0.1", 40001, "198.18.0.9", 53), "curl"},
    };
    for (const Case& c : cases) {
        const auto found = c.tcp ? mapper.lookup_tcp(c.packet) : mapper.lookup_udp(c.packet);
        EXPECT_EQ(found ? std::optional<std::string>(found->name) : std::nullopt, c.owner) << c.what;
        EXPECT_EQ(c.tcp ? mapper.knows_tcp(c.packet) : mapper.knows_udp(c.packet), c.owner.has_value()) << c.what;
    }

    // Another program's connection from the same local port, once listed, is named after it; the
    // old connection keeps its owner for the rest of its minute.
    events[4] = {"python3", "/usr/bin/python3", ""};
    sockets->add_connected(SocketProtocol::Tcp, 40000, 4, "198.18.0.2", 9101);
    mapper.refresh();
    sockets->rows.clear();
    clock.advance(1s);
    mapper.refresh();
    EXPECT_EQ(mapper.resolve_tcp_process(ends("198.18.0.1", 40000, "198.18.0.2", 9101), cache).name, "python3");
    EXPECT_EQ(mapper.resolve_tcp_process(ends("198.18.0.1", 40000, "198.18.0.2", 9100), cache).name, "curl");
    clock.advance(49s);  // 60 s after the refresh that last saw curl's connection
    mapper.refresh();
    EXPECT_FALSE(mapper.lookup_tcp(ends("198.18.0.1", 40000, "198.18.0.2", 9100)));
    EXPECT_EQ(mapper.lookup_tcp(ends("198.18.0.1", 40000, "198.18.0.2", 9101))->name, "python3");
}

// Neighbouring ports whose owners are held by different means (live, recent by port, recent by
// connection) and change from one refresh to the next are each found for as long as one of them
// holds it, and missed once none does.
TEST_F(PortMapperTest, NeighbouringPortsKeepTheirOwnersAsTheyMoveBetweenMaps) {
    events[1] = {"one", "", ""};
    events[2] = {"two", "", ""};
    events[3] = {"three", "", ""};
    sockets->add(SocketProtocol::Tcp, 1000, 1, false, platform::kTcpStateListen);
    sockets->add_connected(SocketProtocol::Tcp, 1001, 2, "198.18.0.2", 9100);
    auto mapper = make();
    mapper.refresh();
    const auto owner = [&](std::uint16_t port) {
        const auto found = mapper.lookup_tcp(ends("198.18.0.1", port, "198.18.0.2", 9100));
        return found ? found->name : std::string("-");
    };
    const auto owners = [&] { return std::vector<std::string>{owner(1000), owner(1001), owner(1002), owner(1003)}; };
    EXPECT_EQ(owners(), (std::vector<std::string>{"one", "two", "-", "-"}));

    sockets->rows.clear();
    sockets->add(SocketProtocol::Tcp, 1002, 3, false, platform::kTcpStateListen);
    clock.advance(10s);
    mapper.refresh();
    EXPECT_EQ(owners(), (std::vector<std::string>{"one", "two", "three", "-"}));

    clock.advance(55s);
    mapper.refresh();
    EXPECT_EQ(owners(), (std::vector<std::string>{"-", "-", "three", "-"}));

    sockets->rows.clear();
    clock.advance(1s);
    mapper.refresh();
    EXPECT_EQ(owners(), (std::vector<std::string>{"-", "-", "three", "-"}));
    EXPECT_FALSE(mapper.lookup_udp(ends("198.18.0.1", 1002, "198.18.0.2", 9100))) << "protocols are kept apart";
}

// Owners the monitor has not met yet are named from the process table; "pid:{}" only for a pid
// that is gone and was never named.
TEST_F(PortMapperTest, PidsTheMonitorLacksAreNamedFromTheProcessTable) {
    auto table = std::make_shared<test::FakeProcessTable>();
    events[10] = {"nginx", "/usr/sbin/nginx", "nginx"};
    table->add(10, "nginx-comm", "/usr/sbin/nginx");
    table->add(20, "bash.exe", "/tmp/x/bash.exe", {"bash.exe", "-i"});
    table->add(30, "", "/opt/tool/bin/fetcher");
    auto& unreadable = table->add(40, "worker", "");
    unreadable.exe.reset();
    sockets->add(SocketProtocol::Tcp, 80, 10);
    sockets->add(SocketProtocol::Tcp, 6000, 20);
    sockets->add(SocketProtocol::Tcp, 6001, 30);
    sockets->add(SocketProtocol::Udp, 6002, 40);
    sockets->add(SocketProtocol::Udp, 6003, 50);  // gone before its name was read
    auto mapper = make();
    mapper.set_process_table(table);
    mapper.refresh();

    EXPECT_EQ(*mapper.lookup_tcp_port(80, 0), (PortOwner{"nginx", "/usr/sbin/nginx", 10})) << "the monitor first";
    EXPECT_EQ(*mapper.lookup_tcp_port(6000, 0), (PortOwner{"bash.exe", "/tmp/x/bash.exe", 20}));
    EXPECT_EQ(*mapper.lookup_tcp_port(6001, 0), (PortOwner{"fetcher", "/opt/tool/bin/fetcher", 30}));
    EXPECT_EQ(*mapper.lookup_udp_port(6002, 0), (PortOwner{"worker", "", 40}));
    EXPECT_EQ(*mapper.lookup_udp_port(6003, 0), (PortOwner{"pid:50", "", 50}));

    // A record the monitor took before the process ran another program (ip netns exec, a shell's
    // fork) gives way to what the process runs now.
    events[70] = {"ip", "/usr/bin/ip", "ip netns exec agent curl"};
    table->add(70, "curl", "/usr/bin/curl");
    sockets->add(SocketProtocol::Tcp, 6005, 70);
    mapper.refresh();
    EXPECT_EQ(*mapper.lookup_tcp_port(6005, 0), (PortOwner{"curl", "/usr/bin/curl", 70}));

    // bash.exe ends while the table still lists its socket: it keeps the name it had.
    table->processes.erase(20);
    clock.advance(2s);
    mapper.refresh();
    EXPECT_EQ(mapper.resolve_tcp_process(6000, 443, cache).name, "bash.exe");

    // A pid that passes to another process while it is read is not named after either.
    table->add(60, "first", "/usr/bin/first");
    sockets->add(SocketProtocol::Tcp, 6004, 60);
    struct Swapping : test::FakeProcessTable {
        std::optional<platform::ProcessStat> stat(std::uint32_t pid) override {
            auto s = FakeProcessTable::stat(pid);
            if (s && pid == 60) s->start_ticks = static_cast<std::uint64_t>(stat_reads);  // another start each read
            return s;
        }
    };
    auto swapping = std::make_shared<Swapping>();
    swapping->processes = table->processes;
    mapper.set_process_table(swapping);
    mapper.refresh();
    EXPECT_EQ(mapper.lookup_tcp_port(6004, 0)->name, "pid:60");
}

// A process on its way out has lost its executable, and its short name may be the kernel's cut of
// a longer one: 6 % of a long-named client's one-connection runs were stored under the cut name
// when a naming alone (no records read) found it exiting. Such a name is left to what knows the
// whole one; where nothing does, the cut name is all there is.
TEST_F(PortMapperTest, AnExitingProcessWithAFullLengthShortNameIsNotNamedAfterTheCut) {
    struct Case {
        const char* label;
        bool records;        // connect-time records are a source
        bool record_of_pid;  // and one of them names the pid
        bool names_only;     // a naming alone, not a refresh
        const char* comm;
        bool exe_readable;
        const char* name;  // none: left unnamed
        bool named;
    };
    const Case cases[] = {
        {"a naming, records kept elsewhere", true, false, true, "corvantide-long", false, "pid:30", false},
        {"a naming, no records anywhere", false, false, true, "corvantide-long", false, "corvantide-long", true},
        {"a naming, a short name below the cut", true, false, true, "curl", false, "curl", true},
        {"a naming, the executable still there", true, false, true, "corvantide-long", true,
         "corvantide-long-named-client", true},
        {"a refresh, the record names it", true, true, false, "corvantide-long", false, "corvantide-long-named-client",
         true},
        {"a refresh, no record of it", true, false, false, "corvantide-long", false, "corvantide-long", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto table = std::make_shared<test::FakeProcessTable>();
        auto& process = table->add(30, c.comm, "/opt/bin/corvantide-long-named-client");
        if (!c.exe_readable) process.exe.reset();
        sockets->rows.clear();
        sockets->add(SocketProtocol::Tcp, 7000, 30);
        auto mapper = make();
        mapper.set_process_table(table);
        auto recorded = std::make_shared<test::FakeConnectOwners>();
        if (c.record_of_pid) recorded->add(SocketProtocol::Tcp, 7001, 30, "corvantide-long-named-client");
        if (c.records) mapper.set_connect_owners(recorded);
        const auto snap = c.names_only ? mapper.namer()({30}) : mapper.collector()();
        ASSERT_EQ(snap.owners.size(), 1u);
        EXPECT_EQ(snap.owners[0].owner.name, c.name);
        EXPECT_EQ(snap.owners[0].named, c.named);
    }
}

// The monitor's scan can fall between a wrapper's fork and its exec (`ip netns exec ns bash`), and a
// shell that connects and exits at once has no executable left to tell it ran something else by the
// time it is named: 2 of 10 such shells were stored as "ip". A naming alone leaves it to the refresh
// that reads the connect-time records; without records the monitor's name is all there is.
TEST_F(PortMapperTest, AGoneProcessTheMonitorSawBeforeAnExecIsNamedAsItConnected) {
    struct Case {
        const char* label;
        bool records;      // connect-time records are a source, one of them of the pid
        bool names_only;   // a naming alone, not a refresh
        bool still_there;  // the process still runs, its executable readable
        const char* name;
        bool named;
    };
    const Case cases[] = {
        {"a naming, the process gone", true, true, false, "pid:70", false},
        {"a naming, the process still there", true, true, true, "bash", true},
        {"a refresh, the record names it", true, false, false, "bash", true},
        {"a naming, no records anywhere", false, true, false, "ip", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        events[70] = {"ip", "/usr/bin/ip", "ip netns exec ns bash"};
        auto table = std::make_shared<test::FakeProcessTable>();
        if (c.still_there) table->add(70, "bash", "/usr/bin/bash");
        sockets->rows.clear();
        sockets->add(SocketProtocol::Tcp, 7000, 70);
        auto mapper = make();
        mapper.set_process_table(table);
        auto recorded = std::make_shared<test::FakeConnectOwners>();
        recorded->add(SocketProtocol::Tcp, 7001, 70, "bash");
        if (c.records) mapper.set_connect_owners(recorded);
        const auto snap = c.names_only ? mapper.namer()({70}) : mapper.collector()();
        ASSERT_FALSE(snap.owners.empty());
        EXPECT_EQ(snap.owners[0].owner.name, c.name);
        EXPECT_EQ(snap.owners[0].named, c.named);
    }
}

TEST(ProcessCache, EntriesAreSharedKeptAndAgedOut) {
    auto processes = std::make_shared<test::FakeProcessList>();
    processes->add(100, "old", "/bin/old", {"old", "-x"});
    ProcessCache cache(processes);
    EXPECT_FALSE(cache.get(100)) << "the map starts empty";
    ProcessCache clone = cache;
    cache.refresh();
    ASSERT_TRUE(clone.get(100));
    EXPECT_EQ(clone.get(100)->command_line, "old -x");

    // A pid still present keeps its first entry.
    processes->add(100, "new", "/bin/new", {"new"});
    cache.refresh();
    EXPECT_EQ(cache.get(100)->name, "old");

    // A pid that left the table is dropped; the next process with that pid gets its own entry.
    processes->processes.clear();
    cache.refresh();
    EXPECT_FALSE(cache.get(100));
    processes->add(100, "reused", "/bin/reused");
    cache.refresh();
    EXPECT_EQ(cache.get(100)->name, "reused");
    EXPECT_FALSE(cache.get(7));
}

}  // namespace
}  // namespace corvantide::capture
