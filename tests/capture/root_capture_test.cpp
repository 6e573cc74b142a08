// Real capture on a veth pair into a namespace of the test's own: frames sent across it are read
// by the capture loop from the live source, and the test's own TCP socket is traced through the /proc socket table to
// this process. Needs root; skipped otherwise.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <chrono>
#include <thread>
#include <cstring>
#include <pcap/pcap.h>

#include "capture/capture_loop.hpp"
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

struct Seen {
    bool arp = false;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> syn;  // source and destination port
    bool udp_marker = false;
};

// Records what the loop hands over and stops the source once everything sent has been seen.
struct WatchingSink : PacketSink {
    WatchingSink(std::uint16_t port, std::string m) : listen_port(port), marker(std::move(m)) {}

    void on_ipv4(std::span<const std::uint8_t> packet) override {
        auto ip = Ipv4View::parse(packet);
        if (ip && ipv4_text(ip->destination()) == VethNamespace::kPeerAddress) {
            if (ip->protocol() == kIpProtoTcp) {
                auto tcp = TcpView::parse(ip->segment());
                if (tcp && tcp->syn_only() && tcp->destination_port() == listen_port)
                    seen.syn = std::make_pair(tcp->source_port(), tcp->destination_port());
            } else if (ip->protocol() == kIpProtoUdp) {
                auto udp = UdpView::parse(ip->segment());
                if (udp && std::string(udp->payload().begin(), udp->payload().end()) == marker) seen.udp_marker = true;
            }
        }
        stop_when_done();
    }
    void on_ipv6(std::span<const std::uint8_t>) override {}
    void on_arp(std::span<const std::uint8_t> frame) override {
        auto eth = EthernetView::parse(frame);
        auto arp = eth ? ArpView::parse(eth->payload()) : Parsed<ArpView>(PacketError::Truncated);
        if (arp && ipv4_text(arp->sender_ip()) == VethNamespace::kHostAddress) seen.arp = true;
        stop_when_done();
    }
    void stop_when_done() {
        if (seen.arp && seen.syn && seen.udp_marker) source->interrupt();
    }

    std::uint16_t listen_port;
    std::string marker;
    Seen seen;
    platform::FrameSource* source = nullptr;
};

// Lends a source to the loop while the test keeps it alive for the watchdog.
struct BorrowedSource : platform::FrameSource {
    explicit BorrowedSource(std::shared_ptr<platform::FrameSource> s) : inner(std::move(s)) {}
    int link_type() const override { return inner->link_type(); }
    platform::FrameRead next() override { return inner->next(); }
    void interrupt() override { inner->interrupt(); }
    std::shared_ptr<platform::FrameSource> inner;
};

TEST(RootCapture, VethFramesAreCapturedAndOwnSocketResolvesToThisProcess) {
    VethNamespace net;
    if (!net.failure().empty()) GTEST_SKIP() << "real capture test skipped: " << net.failure();

    // A listener inside the namespace, so the test's connection really establishes.
    int listener = -1;
    ASSERT_TRUE(net.run_inside([&] {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = test::ipv4_endpoint(VethNamespace::kPeerAddress, 0);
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

    // The agent's own settings: promiscuous, no read time-out.
    auto opened = platform::linux_impl::open_live_capture(net.host_interface());
    ASSERT_TRUE(opened) << opened.error().message();
    std::shared_ptr<platform::FrameSource> source = std::move(*opened);
    EXPECT_EQ(source->link_type(), platform::kLinkTypeEthernet);

    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer = test::ipv4_endpoint(VethNamespace::kPeerAddress, listen_port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0) << std::strerror(errno);

    const std::string marker = "corvantide-capture-marker";
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in discard = test::ipv4_endpoint(VethNamespace::kPeerAddress, 9);
    ASSERT_EQ(::sendto(udp, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&discard), sizeof discard),
              static_cast<ssize_t>(marker.size()));

    test::TempDir tmp;
    auto dump_dir = prepare_dump_directory(tmp.path());
    ASSERT_TRUE(dump_dir);
    PcapRing ring(dump_dir->string());

    // The capture loop itself reads the frames; the sink stops it once it has seen what was sent.
    WatchingSink sink(listen_port, marker);
    sink.source = source.get();
    // Stops the loop if the frames never come, so a broken set-up fails instead of hanging.
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) source->interrupt();
    });
    auto processes = std::make_shared<platform::linux_impl::ProcProcessList>();
    PortMapper mapper(std::make_shared<platform::linux_impl::ProcSocketTable>(), nullptr, processes);
    const CaptureEnd end = run_capture_loop(
        [&] { return core::Result<std::unique_ptr<platform::FrameSource>>(std::make_unique<BorrowedSource>(source)); },
        ring, mapper, sink);
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_EQ(end, CaptureEnd::Finished);
    const Seen& seen = sink.seen;
    EXPECT_TRUE(seen.arp) << "no ARP request from the host side";
    EXPECT_TRUE(seen.udp_marker) << "the UDP datagram was not captured";
    ASSERT_TRUE(seen.syn) << "the TCP SYN was not captured";

    // The captured SYN's local port leads back to this process through the /proc tables.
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
