// The kernel's port events on a real machine: the eBPF program, the socket tables and the gate run
// in a network namespace of the test's own, where only the test's processes hold ports. Frames
// either come from the live capture of the namespace's interface or are made by the test. Needs
// root and a kernel that takes the program; skipped otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture/capture_loop.hpp"
#include "capture/owner_gate.hpp"
#include "capture/owner_refresher.hpp"
#include "capture/packet_headers.hpp"
#include "capture/port_mapper.hpp"
#include "platform/linux/bpf_connect_owners.hpp"
#include "platform/linux/pcap_frame_source.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "platform/linux/proc_socket_table.hpp"
#include "support/frames.hpp"
#include "support/netns.hpp"

namespace corvantide::capture {
namespace {

using namespace std::chrono_literals;
using test::VethNamespace;

constexpr const char* kScanner = "198.51.100.7";

std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Names each IPv4 TCP or UDP packet's owner as the analysis does: "tcp:<local port>:<owner>" for
// packets to or from the namespace's address.
struct NamingSink final : PacketSink {
    explicit NamingSink(PortMapper& m) : mapper(m) {}
    void on_ipv4(std::span<const std::uint8_t> packet) override {
        auto ip = Ipv4View::parse(packet);
        if (!ip) return;
        const auto src = platform::IpAddress::v4(ip->source());
        const auto dst = platform::IpAddress::v4(ip->destination());
        const bool outbound = ipv4_text(ip->source()) == VethNamespace::kPeerAddress;
        std::uint16_t sport = 0, dport = 0;
        const ProcessIdentity* owner = nullptr;
        if (ip->protocol() == kIpProtoTcp) {
            auto tcp = TcpView::parse(ip->segment());
            if (!tcp) return;
            sport = tcp->source_port();
            dport = tcp->destination_port();
            owner = &mapper.resolve_tcp_process(PacketEnds::of(src, sport, dst, dport), cache);
        } else if (ip->protocol() == kIpProtoUdp) {
            auto udp = UdpView::parse(ip->segment());
            if (!udp) return;
            sport = udp->source_port();
            dport = udp->destination_port();
            owner = &mapper.resolve_udp_process(PacketEnds::of(src, sport, dst, dport), cache);
        } else {
            return;
        }
        seen.push_back(fmt::format("{}:{}:{}", ip->protocol() == kIpProtoTcp ? "tcp" : "udp", outbound ? sport : dport,
                                   owner->name));
    }
    void on_ipv6(std::span<const std::uint8_t>) override {}
    void on_arp(std::span<const std::uint8_t>) override {}
    FrameTime arrival_time() override { return {std::chrono::steady_clock::now(), {}}; }
    void analyse_as_at(const FrameTime*) override {}

    PortMapper& mapper;
    ProcessCache cache{std::shared_ptr<platform::ProcessList>{}};
    std::vector<std::string> seen;
};

// A process named `name` in the calling thread's namespace that takes a port as `take` does with a
// new socket (returning the port, 0 on failure) and holds it until it is ended.
class Holder {
public:
    Holder(const char* name, int (*take)(int protocol_type), int type) {
        int up[2], down[2];
        if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only the parent's end may keep the pipe open, or ending would never reach the child.
            ::close(down[1]);
            ::close(up[0]);
            ::prctl(PR_SET_NAME, name);
            const std::uint16_t port = static_cast<std::uint16_t>(take(type));
            (void)!::write(up[1], &port, sizeof port);
            char c;
            (void)!::read(down[0], &c, 1);
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        stop_ = down[1];
        if (pid_ < 0 || ::read(up[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(up[0]);
    }
    ~Holder() { end(); }
    // Ends the process, which gives its port back.
    void end() {
        if (stop_ >= 0) ::close(stop_);
        stop_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    std::uint16_t port_ = 0;
};

// The port to take: the one asked for in `wanted_port`, else any.
std::uint16_t wanted_port = 0;

int bind_and_listen(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = test::ipv4_endpoint(VethNamespace::kPeerAddress, wanted_port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    if (type == SOCK_STREAM && ::listen(fd, 4) != 0) return 0;
    return port_of(fd);
}

// A neighbour that never answers, so a connect stays in SYN_SENT: nothing after its first packet
// (no answer, no change of state) can tell its port before that packet is read.
constexpr const char* kSilentPeer = "10.201.0.9";

int connect_out(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK, 0);
    sockaddr_in to = test::ipv4_endpoint(kSilentPeer, 9000);
    if (type == SOCK_STREAM) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != -1 || errno != EINPROGRESS) return 0;
    } else if (::sendto(fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 1) {
        return 0;
    }
    return port_of(fd);
}

test::Frame to_namespace(bool tcp, std::uint16_t port) {
    if (tcp) return test::tcp_frame(kScanner, 40000, VethNamespace::kPeerAddress, port, 0x02);
    return test::udp_frame(kScanner, 40000, VethNamespace::kPeerAddress, port, test::Frame{1, 2, 3});
}

// The agent's side in the namespace: the program, the tables and the gate, started.
struct Agent {
    Agent(std::unique_ptr<platform::linux_impl::BpfConnectOwners> loaded)
        : owners(std::move(loaded)),
          mapper(std::make_shared<platform::linux_impl::ProcSocketTable>(), {}, {}),
          sink(mapper) {
        mapper.set_connect_owners(owners);
        mapper.set_process_table(std::make_shared<platform::linux_impl::ProcProcessTable>());
        refresher.emplace(mapper.collector(), mapper.namer());
        gate.emplace(mapper, *refresher, sink);
        gate->start();
    }
    ~Agent() {
        gate.reset();
        refresher.reset();
    }
    // The frame's owner as the analysis named it once the gate handed it on.
    std::string owner_of(const test::Frame& frame) {
        sink.seen.clear();
        gate->frame(frame);
        gate->finish();
        return sink.seen.empty() ? std::string("(none)") : sink.seen.back();
    }

    std::shared_ptr<platform::linux_impl::BpfConnectOwners> owners;
    PortMapper mapper;
    NamingSink sink;
    std::optional<OwnerRefresher> refresher;
    std::optional<OwnerGate> gate;
};

class RootPortEvents : public ::testing::Test {
protected:
    void SetUp() override {
        if (!net.failure().empty()) GTEST_SKIP() << "port event test skipped: " << net.failure();
        std::string why;
        ASSERT_TRUE(net.run_inside([&] {
            auto opened = platform::linux_impl::BpfConnectOwners::open();
            if (opened)
                loaded = std::move(*opened);
            else
                why = opened.error().message();
        }));
        if (!loaded) GTEST_SKIP() << "eBPF cannot load here: " << why;
    }
    // Runs `f` with the agent's side in the namespace.
    void inside(const std::function<void(Agent&)>& f) {
        ASSERT_TRUE(net.run_inside([&] {
            Agent agent(std::move(loaded));
            f(agent);
        }));
    }

    VethNamespace net{"cvpe"};
    std::unique_ptr<platform::linux_impl::BpfConnectOwners> loaded;
};

TEST_F(RootPortEvents, AFrameToAPortNobodyHoldsIsUnknownWithoutARefresh) {
    inside([](Agent& agent) {
        for (const bool tcp : {true, false}) {
            SCOPED_TRACE(tcp ? "tcp" : "udp");
            if (!agent.owners->tells_ports(tcp ? platform::SocketProtocol::Tcp : platform::SocketProtocol::Udp)) {
                std::cout << "UDP ports are not told here: " << agent.owners->udp_ports_off() << "\n";
                continue;
            }
            const auto begun = agent.refresher->begun();
            const auto at_once = agent.gate->unknown_at_once();
            agent.sink.seen.clear();
            agent.gate->frame(to_namespace(tcp, 9));
            EXPECT_EQ(agent.sink.seen, (std::vector<std::string>{fmt::format("{}:9:unknown", tcp ? "tcp" : "udp")}))
                << "handed on as it came";
            EXPECT_EQ(agent.gate->unknown_at_once(), at_once + 1);
            EXPECT_EQ(agent.refresher->begun(), begun) << "no refresh was asked for";
        }
    });
}

TEST_F(RootPortEvents, APortTakenJustBeforeTheFirstFrameIsNamed) {
    inside([](Agent& agent) {
        wanted_port = 0;
        for (const bool tcp : {true, false}) {
            SCOPED_TRACE(tcp ? "listen" : "bind");
            Holder holder(tcp ? "cvt-listen" : "cvt-bind", bind_and_listen, tcp ? SOCK_STREAM : SOCK_DGRAM);
            ASSERT_NE(holder.port(), 0);
            EXPECT_EQ(agent.owner_of(to_namespace(tcp, holder.port())),
                      fmt::format("{}:{}:{}", tcp ? "tcp" : "udp", holder.port(), tcp ? "cvt-listen" : "cvt-bind"));
        }
    });
}

TEST_F(RootPortEvents, APortGivenBackAndTakenByAnotherProcessIsNamedAfterTheNewOwner) {
    inside([](Agent& agent) {
        for (const bool tcp : {true, false}) {
            SCOPED_TRACE(tcp ? "tcp" : "udp");
            wanted_port = 0;
            Holder first("cvt-first", bind_and_listen, tcp ? SOCK_STREAM : SOCK_DGRAM);
            ASSERT_NE(first.port(), 0);
            const std::string proto = tcp ? "tcp" : "udp";
            EXPECT_EQ(agent.owner_of(to_namespace(tcp, first.port())),
                      fmt::format("{}:{}:cvt-first", proto, first.port()));
            first.end();
            wanted_port = first.port();
            Holder second("cvt-second", bind_and_listen, tcp ? SOCK_STREAM : SOCK_DGRAM);
            ASSERT_EQ(second.port(), first.port());
            EXPECT_EQ(agent.owner_of(to_namespace(tcp, second.port())),
                      fmt::format("{}:{}:cvt-second", proto, second.port()));
            wanted_port = 0;
        }
    });
}

TEST_F(RootPortEvents, TheFirstPacketOfANewSocketIsNamedAsCaptured) {
    ASSERT_EQ(test::run_program({"ip", "-n", net.namespace_name(), "neigh", "replace", kSilentPeer, "lladdr",
                                 "02:00:00:00:00:09", "dev", net.peer_interface(), "nud", "permanent"}),
              0);
    inside([&](Agent& agent) {
        auto opened = platform::linux_impl::open_live_capture(net.peer_interface());
        ASSERT_TRUE(opened) << opened.error().message();
        auto& source = **opened;
        for (const bool tcp : {true, false}) {
            SCOPED_TRACE(tcp ? "connect" : "first datagram");
            Holder client(tcp ? "cvt-connect" : "cvt-send", connect_out, tcp ? SOCK_STREAM : SOCK_DGRAM);
            ASSERT_NE(client.port(), 0);
            // Every frame up to the client's first one, as captured, through the gate.
            agent.sink.seen.clear();
            const std::string first = fmt::format("{}:{}:", tcp ? "tcp" : "udp", client.port());
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            bool found = false;
            while (!found && std::chrono::steady_clock::now() < deadline) {
                const auto read = source.next();
                if (read.status == platform::FrameRead::Status::Timeout) continue;
                ASSERT_EQ(read.status, platform::FrameRead::Status::Frame) << read.error;
                agent.gate->frame(read.frame.data);
                agent.gate->finish();
                for (const auto& s : agent.sink.seen) found = found || s.starts_with(first);
            }
            ASSERT_TRUE(found) << "the client's first packet was not captured";
            for (const auto& s : agent.sink.seen) {
                if (s.starts_with(first)) {
                    EXPECT_EQ(s, first + (tcp ? "cvt-connect" : "cvt-send"));
                    break;
                }
            }
        }
    });
}

}  // namespace
}  // namespace corvantide::capture
