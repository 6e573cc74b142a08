// Frames spread over capture workers by remote host: the rule itself, and the kernel applying it
// to frames received and sent on a veth pair (root).

#include "platform/linux/capture_fanout_group.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/capture_fanout.hpp"
#include "platform/linux/pcap_frame_source.hpp"
#include "support/frame_injector.hpp"
#include "support/frames.hpp"
#include "support/netns.hpp"

namespace corvantide::platform::linux_impl {
namespace {

using namespace std::chrono_literals;

std::uint32_t v4(const char* text) { return *parse_ipv4(text); }

TEST(CaptureFanout, EveryFrameOfARemoteHostHashesAlike) {
    const std::vector<std::uint32_t> local{v4("192.168.1.10"), v4("10.0.0.5")};
    const auto h = [&](const test::Frame& f) { return fanout_hash(f, local); };
    // The expected hash comes from the remote address alone: ports, protocol, TCP flags and the
    // choice of local address must not change it, or the two directions of a connection could
    // part.
    const std::uint32_t remote = fanout_mix(v4("203.0.113.7"));
    struct Case {
        const char* what;
        test::Frame frame;
        std::uint32_t hash;
    };
    // The source is hashed only when the destination is local and the source is not; otherwise the
    // destination is. Frames without a usable IP header give 0: ARP, an IPv4 payload of 19 bytes
    // (one short of the smallest header) and a frame of 13 bytes (one short of an Ethernet
    // header).
    const std::vector<Case> cases = {
        {"inbound", test::tcp_frame("203.0.113.7", 4000, "192.168.1.10", 22, 0x02), remote},
        {"outbound", test::tcp_frame("192.168.1.10", 22, "203.0.113.7", 4000, 0x12), remote},
        {"to the other local address", test::udp_frame("203.0.113.7", 53, "10.0.0.5", 5353), remote},
        {"from the other local address", test::udp_frame("10.0.0.5", 5353, "203.0.113.7", 53), remote},
        {"between two local addresses: the destination", test::udp_frame("10.0.0.5", 1, "192.168.1.10", 2),
         fanout_mix(v4("192.168.1.10"))},
        {"between two remote hosts: the destination", test::udp_frame("203.0.113.7", 1, "198.51.100.1", 2),
         fanout_mix(v4("198.51.100.1"))},
        {"ARP",
         test::ethernet(0x0806,
                        test::arp_packet(1, "02:00:00:00:00:01", "203.0.113.7", "00:00:00:00:00:00", "192.168.1.10")),
         0},
        {"IPv4 shorter than its header", test::ethernet(0x0800, test::Frame(19, 0x45)), 0},
        {"shorter than Ethernet", test::Frame(13, 0), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(h(c.frame), c.hash) << c.what;

    // The local list holds IPv4 addresses only, so nothing says which of these two IPv6 ends is
    // local. The hash has to come out the same with the addresses and ports swapped.
    const auto v6_in = test::ethernet(0x86DD,
                                      test::ipv6_packet("2001:db8::7", "2001:db8::10", 17, test::udp_segment(1, 2)));
    const auto v6_out = test::ethernet(0x86DD,
                                       test::ipv6_packet("2001:db8::10", "2001:db8::7", 17, test::udp_segment(2, 1)));
    EXPECT_EQ(h(v6_in), h(v6_out));
    // Equality alone would also hold if both frames fell back to the 0 of frames without a usable
    // header.
    EXPECT_NE(h(v6_in), 0u);
}

TEST(CaptureFanout, SpreadsManyHostsOverEveryWorker) {
    const std::vector<std::uint32_t> local{v4("10.201.0.1")};
    std::map<std::size_t, std::size_t> per_worker;
    for (int i = 0; i < 4000; ++i) {
        const auto f = test::tcp_frame(fmt::format("11.0.{}.{}", i >> 8, i & 255).c_str(), 1024, "10.201.0.1", 80,
                                       0x02);
        ++per_worker[fanout_worker(f, 4, local)];
    }
    // A worker that gets no frame has no entry in the map, so the size shows that all four were
    // used. An even spread would be 1000 each; 700 leaves room for the hash to be uneven.
    ASSERT_EQ(per_worker.size(), 4u);
    for (const auto& [worker, n] : per_worker) EXPECT_GT(n, 700u) << "worker " << worker;
}

TEST(CaptureFanout, ProgramRefusesMoreLocalAddressesThanItsJumpsReach) {
    // One address past the limit. The entries are all alike because their count is what matters
    // here, not their values.
    std::vector<std::uint32_t> local(kFanoutMostLocalAddresses + 1, 1);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(create_fanout_group(fd, local));
    ::close(fd);
}

// The kernel hands each frame, received or sent, to the socket that fanout_worker names, and to no
// other.
TEST(RootCaptureFanout, TheKernelSpreadsFramesAsTheRuleSays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    test::VethNamespace net("cw");
    if (!net.failure().empty()) GTEST_SKIP() << "fanout test skipped: " << net.failure();
    constexpr std::size_t kWorkers = 4;
    const std::vector<std::uint32_t> local{v4(test::VethNamespace::kHostAddress)};
    // The workers are opened before the first frame is sent, so that none passes while nobody is
    // capturing and `sent` can be compared with what arrives.
    auto sources = open_live_capture_workers(net.host_interface(), kWorkers, local);
    ASSERT_TRUE(sources) << sources.error().message();
    ASSERT_EQ(sources->size(), kWorkers);

    // The port marks the test's own UDP frames, since other traffic may cross the interface during
    // the test.
    constexpr std::uint16_t kMarker = 40404;
    constexpr int kHosts = 64;
    // Sent by this host's own stack to the far end: captured on the way out.
    const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(out, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(kMarker);
    ::inet_pton(AF_INET, test::VethNamespace::kPeerAddress, &peer.sin_addr);
    // Counts only what was really handed over, here and in the injector below, so a refused send
    // does not later look like a lost frame.
    std::size_t sent = 0;
    for (int i = 0; i < 20; ++i)
        if (::sendto(out, "x", 1, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 1) ++sent;
    ::close(out);
    // Received from many hosts, the far end among them, over IPv4 and IPv6, and ARP.
    ASSERT_TRUE(net.run_inside([&] {
        test::FrameInjector wire(net.peer_interface());
        ASSERT_TRUE(wire.failure().empty()) << wire.failure();
        // With 64 hosts this asks for 388 frames: indexes 0 to 255 are IPv4, 256 to 383 IPv6 and
        // 384 to 387 ARP.
        sent += wire.send(kHosts * 4 + 2 * kHosts + 4, 0, [&](std::size_t k) -> test::Frame {
            const int i = static_cast<int>(k);
            const auto dst_mac = "02:00:00:00:00:03";
            if (i < kHosts * 4) {
                const std::string src = i < 4 ? std::string(test::VethNamespace::kPeerAddress)
                                              : fmt::format("11.1.{}.{}", i / 4 / 256, i / 4 % 256 + 1);
                return test::ethernet(
                    0x0800,
                    test::ipv4_packet(src, test::VethNamespace::kHostAddress, 17,
                                      test::udp_segment(static_cast<std::uint16_t>(1000 + i), kMarker)),
                    "02:00:00:00:00:01", dst_mac);
            }
            // Frames go in pairs, one for each direction of the same far address: `j` 0 and 1 both
            // use 2001:db8::1, and 126 and 127 both use 2001:db8::40. Both ports are the marker,
            // so either direction is recognised by its destination port.
            if (i < kHosts * 6) {
                const int j = i - kHosts * 4;
                const std::string far = fmt::format("2001:db8::{:x}", j / 2 + 1);
                const bool in = j % 2 == 0;
                return test::ethernet(0x86DD,
                                      test::ipv6_packet(in ? far : "2001:db8::ffff", in ? "2001:db8::ffff" : far, 17,
                                                        test::udp_segment(kMarker, kMarker)),
                                      "02:00:00:00:00:01", dst_mac);
            }
            return test::ethernet(0x0806,
                                  test::arp_packet(2, "02:00:00:00:00:01", "10.201.9.9", "02:00:00:00:00:03",
                                                   test::VethNamespace::kHostAddress),
                                  "02:00:00:00:00:01", "ff:ff:ff:ff:ff:ff");
        });
    }));

    // Reads every socket until the frames of the test have all come or nothing more comes.
    std::size_t ours = 0, misplaced = 0;
    // Keyed by the remote IPv4 address. Looking up a host that was never seen makes an empty set,
    // so the size check of 1 below fails for a missing host as well as for a split one.
    std::map<std::uint32_t, std::set<std::size_t>> workers_of_host;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The deadline keeps a lost frame from hanging the test; the loss then shows as `ours` staying
    // below `sent`.
    while (ours < sent && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t w = 0; w < kWorkers; ++w) {
            for (;;) {
                const FrameRead read = (*sources)[w]->next();
                if (read.status != FrameRead::Status::Frame) break;
                const auto f = read.frame.data;
                // Checked before the marker filter, so the rule is tested on foreign traffic too.
                if (fanout_worker(f, kWorkers, local) != w) {
                    ++misplaced;
                    ADD_FAILURE() << fmt::format("worker {} got a frame for {}: {:02x}", w,
                                                 fanout_worker(f, kWorkers, local),
                                                 fmt::join(f.first(std::min<std::size_t>(f.size(), 60)), " "));
                }
                // Offsets are for Ethernet (14 bytes) and an IPv4 header without options (20): the
                // protocol is at 14 + 9 = 23, the UDP destination port at 34 + 2 = 36.
                const bool udp_marker = f.size() >= 14 + 20 + 8 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 17 &&
                                        (f[36] << 8 | f[37]) == kMarker;
                // The IPv6 header is 40 bytes, which puts the destination port at 14 + 40 + 2 =
                // 56.
                const bool v6_marker = f.size() >= 14 + 40 + 8 && f[12] == 0x86 && f[13] == 0xDD &&
                                       (f[56] << 8 | f[57]) == kMarker;
                const bool arp = f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[28] == 10 && f[29] == 201 &&
                                 f[30] == 9 && f[31] == 9;
                if (!udp_marker && !v6_marker && !arp) continue;
                ++ours;
                if (udp_marker) {
                    const std::uint32_t src = std::uint32_t{f[26]} << 24 | f[27] << 16 | f[28] << 8 | f[29];
                    const std::uint32_t dst = std::uint32_t{f[30]} << 24 | f[31] << 16 | f[32] << 8 | f[33];
                    // The remote end is the destination of a frame this host sent and the source
                    // of one it received, so both directions are filed under one host.
                    workers_of_host[src == local[0] ? dst : src].insert(w);
                }
                // ARP hashes to 0, which belongs to the first worker.
                if (arp) {
                    EXPECT_EQ(w, 0u);
                }
            }
        }
    }
    // A copy that reached a second worker would also have been counted as misplaced, since the
    // rule names one worker for a frame.
    EXPECT_EQ(ours, sent) << "every frame reaches exactly one worker";
    EXPECT_EQ(misplaced, 0u);
    // The far end's frames, sent and received, met on one worker.
    EXPECT_EQ(workers_of_host[v4(test::VethNamespace::kPeerAddress)].size(), 1u);
    // Only the IPv4 hosts are in the map; these 64 have to be enough to reach all four workers.
    std::set<std::size_t> used;
    for (const auto& [host, ws] : workers_of_host) {
        EXPECT_EQ(ws.size(), 1u) << host;
        used.insert(ws.begin(), ws.end());
    }
    EXPECT_EQ(used.size(), kWorkers);
}

}  // namespace
}  // namespace corvantide::platform::linux_impl
