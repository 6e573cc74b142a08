/*
 * Follows IPv6 frames from raw bytes to per-process traffic totals. The first test covers the
 * parser alone: how many bytes a segment counts for and which frames give no segment. The second
 * sends frames through the whole handler, with a fake socket table and a fixed pid lookup, and
 * checks both what the alert callback is told and what the traffic map adds up.
 */
#include "capture/ipv6_path.hpp"

#include "capture/analysis/alert_enrichment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fake_platform.hpp"
#include "support/frames.hpp"

namespace corvantide::capture {
namespace {

using test::Frame;

// Always runs from 2001:db8::10, the address the second test treats as local, to a remote one, so
// these frames count as sent there.
Frame v6(std::uint8_t next, const Frame& transport) {
    return test::ethernet(0x86DD, test::ipv6_packet("2001:db8::10", "2606:4700::1111", next, transport));
}

TEST(Ipv6Path, ByteCountsAndCuts) {
    const auto tcp = v6(6, test::tcp_segment(50000, 443, 0x18, Frame(100, 'x')));
    auto seg = parse_ipv6_segment(tcp);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->protocol, "TCP");
    // The TCP count is the 100 payload bytes plus 60, the size of a 40-byte IPv6 header and a
    // 20-byte TCP header. The UDP count below is only 8 header bytes plus 22 of payload.
    EXPECT_EQ(seg->byte_count, 160u);
    EXPECT_EQ(seg->payload.size(), 100u);
    EXPECT_EQ(seg->src_address.text(), "2001:db8::10");

    const auto udp = v6(17, test::udp_segment(5353, 53, Frame(22, 'q')));
    seg = parse_ipv6_segment(udp);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->byte_count, 30u);
    EXPECT_EQ(seg->payload.size(), 22u);

    // A payload length beyond the frame is cut at the end of the frame.
    auto over = udp;
    // Offset 14 skips the Ethernet header and 4 more reaches the high byte of the payload length,
    // turning 30 (0x001E) into 1054 (0x041E).
    over[14 + 4] = 0x04;  // payload length 1024+
    seg = parse_ipv6_segment(over);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->byte_count, 30u);

    // Frame padding after a shorter payload length is not transport data.
    auto padded = udp;
    padded.resize(padded.size() + 10, 0);
    EXPECT_EQ(parse_ipv6_segment(padded)->byte_count, 30u);

    EXPECT_FALSE(parse_ipv6_segment(v6(17, {}))) << "40 bytes after the Ethernet header: no transport data";
    EXPECT_FALSE(parse_ipv6_segment(v6(0, test::udp_segment(1, 2)))) << "hop-by-hop header";
    // One byte short of the smallest TCP header, 20 bytes, and on the next line of the 8-byte UDP
    // header.
    EXPECT_FALSE(parse_ipv6_segment(v6(6, Frame(19, 0))));
    EXPECT_FALSE(parse_ipv6_segment(v6(17, Frame(7, 0))));
}

TEST(Ipv6Path, ResolvesMatchesAndAggregates) {
    auto sockets = std::make_shared<test::FakeSocketTable>();
    sockets->add(platform::SocketProtocol::Tcp, 50000, 42, true);
    PortMapper mapper(sockets, [](std::uint32_t pid) -> std::optional<ProcessEventRecord> {
        if (pid == 42) return ProcessEventRecord{"firefox", "/usr/bin/firefox", "firefox"};
        return std::nullopt;
    });
    // Loads the table before the first frame, so that port 50000 already leads to pid 42.
    mapper.refresh();
    ProcessCache cache(nullptr);
    AppTrafficMap traffic;
    LocalAddrs local{*platform::IpAddress::parse("2001:db8::10")};
    std::vector<std::string> checks;
    // The subject's dst_ip must name the remote end in both directions, for received frames too.
    auto check = [&](const analysis::AlertSubject& p, const platform::IpAddress& remote_address) {
        EXPECT_EQ(remote_address.text(), p.dst_ip);
        checks.push_back(fmt::format("{} {} {} {} {} {} {}", p.src_ip, p.dst_ip, p.dst_port, p.protocol, p.process_name,
                                     p.pid, p.bytes));
    };
    handle_ipv6_frame(v6(6, test::tcp_segment(50000, 443, 0x18, Frame(100, 'x'))), local, mapper, cache, traffic,
                      check);
    handle_ipv6_frame(test::ethernet(0x86DD, test::ipv6_packet("2606:4700::1111", "2001:db8::10", 6,
                                                               test::tcp_segment(443, 50000, 0x18, Frame(40, 'y')))),
                      local, mapper, cache, traffic, check);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0], "2001:db8::10 2606:4700::1111 443 TCP firefox 42 160");
    // A received frame reports the remote address as both source and destination, with the remote
    // port 443; its bytes are 40 of payload plus 60 of headers.
    EXPECT_EQ(checks[1], "2606:4700::1111 2606:4700::1111 443 TCP firefox 42 100");
    const auto t = *traffic.get("firefox");
    EXPECT_EQ(t.bytes_sent, 160u);
    EXPECT_EQ(t.bytes_recv, 100u);
    EXPECT_EQ(t.exe_path, "/usr/bin/firefox");
    EXPECT_TRUE(t.unique_dests.contains("2606:4700::1111"));

    // Nobody owns the port: counted under "unknown".
    handle_ipv6_frame(v6(17, test::udp_segment(6000, 53, Frame(4, 0))), local, mapper, cache, traffic, check);
    // 8 bytes of UDP header plus 4 of payload.
    EXPECT_EQ(traffic.get("unknown")->bytes_sent, 12u);
}

}  // namespace
}  // namespace corvantide::capture
