// Real capture on a veth pair into a namespace of the test's own: frames sent across it are read
// by the live source, and the test's own TCP socket is traced through the /proc socket table to
// this process. Needs root; skipped otherwise.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <pcap/pcap.h>

#include "capture/packet_headers.hpp"
#include "capture/pcap_buffer.hpp"
#include "capture/port_mapper.hpp"
#include "platform/linux/pcap_frame_source.hpp"
#include "platform/linux/proc_process_list.hpp"
#include "platform/linux/proc_socket_table.hpp"
#include "support/netns.hpp"
#include "support/paths.hpp"

namespace corvantide::capture {
namespace {

using test::VethNamespace;

sockaddr_in endpoint(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

struct Seen {
    bool arp = false;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> syn;  // source and destination port
    bool udp_marker = false;
};

void examine(Bytes frame, std::uint16_t listen_port, const std::string& marker, Seen& seen) {
    auto eth = EthernetView::parse(frame);
    if (!eth) return;
    if (eth->ether_type() == kEtherTypeArp) {
        if (auto arp = ArpView::parse(eth->payload()); arp && ipv4_text(arp->sender_ip()) == VethNamespace::kHostAddress)
            seen.arp = true;
        return;
    }
    if (eth->ether_type() != kEtherTypeIpv4) return;
    auto ip = Ipv4View::parse(eth->payload());
    if (!ip || ipv4_text(ip->destination()) != VethNamespace::kPeerAddress) return;
    if (ip->protocol() == kIpProtoTcp) {
        auto tcp = TcpView::parse(ip->segment());
        if (tcp && tcp->syn_only() && tcp->destination_port() == listen_port)
            seen.syn = std::make_pair(tcp->source_port(), tcp->destination_port());
    } else if (ip->protocol() == kIpProtoUdp) {
        auto udp = UdpView::parse(ip->segment());
        if (udp && std::string(udp->payload().begin(), udp->payload().end()) == marker) seen.udp_marker = true;
    }
}

TEST(RootCapture, VethFramesAreCapturedAndOwnSocketResolvesToThisProcess) {
    VethNamespace net;
    if (!net.failure().empty()) GTEST_SKIP() << "real capture test skipped: " << net.failure();

    // A listener inside the namespace, so the test's connection really establishes.
    int listener = -1;
    ASSERT_TRUE(net.run_inside([&] {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = endpoint(VethNamespace::kPeerAddress, 0);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0) {
            ::close(listener);
            listener = -1;
        }
    }));
    ASSERT_GE(listener, 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
    const std::uint16_t listen_port = ntohs(bound.sin_port);

    platform::linux_impl::LiveCaptureOptions options;
    options.read_timeout_ms = 100;  // lets the reading loop below give up if frames never come
    auto source = platform::linux_impl::open_live_capture(net.host_interface(), options);
    ASSERT_TRUE(source) << source.error().message();
    EXPECT_EQ((*source)->link_type(), platform::kLinkTypeEthernet);

    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer = endpoint(VethNamespace::kPeerAddress, listen_port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0) << std::strerror(errno);

    const std::string marker = "corvantide-capture-marker";
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in discard = endpoint(VethNamespace::kPeerAddress, 9);
    ASSERT_EQ(::sendto(udp, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&discard), sizeof discard),
              static_cast<ssize_t>(marker.size()));

    test::TempDir tmp;
    auto dump_dir = prepare_dump_directory(tmp.path());
    ASSERT_TRUE(dump_dir);
    PcapRing ring(dump_dir->string());
    Seen seen;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(seen.arp && seen.syn && seen.udp_marker) && std::chrono::steady_clock::now() < give_up) {
        const auto read = (*source)->next();
        if (read.status == platform::FrameRead::Status::Timeout) continue;
        ASSERT_EQ(read.status, platform::FrameRead::Status::Frame) << read.error;
        ring.insert(read.frame.data, static_cast<std::uint32_t>(read.frame.ts_sec), read.frame.ts_usec);
        examine(read.frame.data, listen_port, marker, seen);
    }
    EXPECT_TRUE(seen.arp) << "no ARP request from the host side";
    EXPECT_TRUE(seen.udp_marker) << "the UDP datagram was not captured";
    ASSERT_TRUE(seen.syn) << "the TCP SYN was not captured";

    // The captured SYN's local port leads back to this process through the /proc tables.
    auto processes = std::make_shared<platform::linux_impl::ProcProcessList>();
    PortMapper mapper(std::make_shared<platform::linux_impl::ProcSocketTable>(), nullptr, processes);
    ProcessCache cache(processes);
    cache.refresh();
    mapper.refresh();
    const ProcessIdentity owner = mapper.resolve_tcp_process(seen.syn->first, seen.syn->second, cache);
    EXPECT_EQ(owner.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(owner.name, "capture_tests");
    EXPECT_NE(owner.command_line.find("capture_tests"), std::string::npos);

    // What was captured dumps and reads back.
    const auto dump = ring.save_to_file("manual");
    ASSERT_TRUE(dump);
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* back = pcap_open_offline(dump->c_str(), err);
    ASSERT_NE(back, nullptr) << err;
    std::size_t n = 0;
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(back, &h, &d) == 1) ++n;
    pcap_close(back);
    EXPECT_EQ(n, ring.count());

    ::close(udp);
    ::close(client);
    ::close(listener);
}

}  // namespace
}  // namespace corvantide::capture
