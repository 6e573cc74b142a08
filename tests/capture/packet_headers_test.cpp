#include "capture/packet_headers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/frames.hpp"

namespace corvantide::capture {
namespace {

using test::Frame;

Bytes view(const Frame& f) { return Bytes(f.data(), f.size()); }

Frame with(Frame f, std::size_t at, std::uint8_t value) {
    f.at(at) = value;
    return f;
}

Frame cut(Frame f, std::size_t size) {
    f.resize(size);
    return f;
}

TEST(PacketHeaders, EthernetFieldsAndShortFrames) {
    const Frame frame = test::ethernet(0x86DD, {1, 2, 3}, "aa:bb:cc:dd:ee:ff", "01:02:03:04:05:06");
    auto eth = EthernetView::parse(view(frame));
    ASSERT_TRUE(eth);
    EXPECT_EQ(mac_text(eth->source()), "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(mac_text(eth->destination()), "01:02:03:04:05:06");
    EXPECT_EQ(eth->ether_type(), kEtherTypeIpv6);
    EXPECT_EQ(eth->payload().size(), 3u);

    EXPECT_EQ(EthernetView::parse(view(cut(frame, 13))).error(), PacketError::Truncated);
    EXPECT_TRUE(EthernetView::parse(view(cut(frame, 14))));
    EXPECT_EQ(EthernetView::parse(Bytes{}).error(), PacketError::Truncated);
}

TEST(PacketHeaders, ArpSenderAndTarget) {
    const Frame arp = test::arp_packet(2, "aa:aa:aa:aa:aa:aa", "10.0.0.5", "bb:bb:bb:bb:bb:bb", "10.0.0.1");
    auto v = ArpView::parse(view(arp));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->operation(), 2);
    EXPECT_EQ(v->hardware_type(), 1);
    EXPECT_EQ(v->protocol_type(), 0x0800);
    EXPECT_EQ(mac_text(v->sender_mac()), "aa:aa:aa:aa:aa:aa");
    EXPECT_EQ(ipv4_text(v->sender_ip()), "10.0.0.5");
    EXPECT_EQ(mac_text(v->target_mac()), "bb:bb:bb:bb:bb:bb");
    EXPECT_EQ(ipv4_text(v->target_ip()), "10.0.0.1");
    EXPECT_EQ(ArpView::parse(view(cut(arp, 27))).error(), PacketError::Truncated);
    // Hardware and protocol types are reported, not judged.
    EXPECT_TRUE(ArpView::parse(view(with(arp, 1, 7))));
}

struct Ipv4Case {
    const char* name;
    Frame packet;
    ParseMode mode;
    std::optional<PacketError> error;
    std::size_t header_length = 0;
    std::size_t segment_length = 0;
};

TEST(PacketHeaders, Ipv4Table) {
    const Frame good = test::ipv4_packet("192.168.1.10", "8.8.8.8", 6, Frame(24, 0xAB));  // total 44
    Frame padded = good;
    padded.resize(60, 0);  // Ethernet minimum-size padding after the packet
    Frame options = good;  // IHL 6 with 4 option bytes, total length unchanged at 44
    options[0] = 0x46;

    const Ipv4Case cases[] = {
        {"well formed", good, ParseMode::Strict, std::nullopt, 20, 24},
        {"padding after packet ignored", padded, ParseMode::Strict, std::nullopt, 20, 24},
        {"options", options, ParseMode::Strict, std::nullopt, 24, 20},
        {"19 bytes", cut(good, 19), ParseMode::Strict, PacketError::Truncated},
        {"19 bytes lenient", cut(good, 19), ParseMode::Lenient, PacketError::Truncated},
        {"version 6", with(good, 0, 0x65), ParseMode::Strict, PacketError::BadVersion},
        {"version 6 lenient", with(good, 0, 0x65), ParseMode::Lenient, std::nullopt, 20, 24},
        {"ihl 4", with(good, 0, 0x44), ParseMode::Strict, PacketError::BadHeaderLength},
        // IHL below 5 reads as 20; the segment is total - 4*IHL long: 44 - 16 = 28, cut at the end (24).
        {"ihl 4 lenient", with(good, 0, 0x44), ParseMode::Lenient, std::nullopt, 20, 24},
        {"ihl 15 beyond data", with(good, 0, 0x4F), ParseMode::Strict, PacketError::BadHeaderLength},
        {"ihl 15 beyond data lenient", with(good, 0, 0x4F), ParseMode::Lenient, PacketError::Truncated},
        {"total below header", with(with(good, 2, 0), 3, 10), ParseMode::Strict, PacketError::BadTotalLength},
        {"total below header lenient", with(with(good, 2, 0), 3, 10), ParseMode::Lenient, std::nullopt, 20, 0},
        {"total beyond data", with(with(good, 2, 0x05), 3, 0xDC), ParseMode::Strict, std::nullopt, 20, 24},
        {"header only lenient", cut(good, 20), ParseMode::Lenient, PacketError::Truncated},
        {"header only strict", cut(good, 20), ParseMode::Strict, std::nullopt, 20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = Ipv4View::parse(view(c.packet), c.mode);
        if (c.error) {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error(), *c.error) << describe(v.error());
            continue;
        }
        ASSERT_TRUE(v) << describe(v.error());
        EXPECT_EQ(v->header_length(), c.header_length);
        EXPECT_EQ(v->segment().size(), c.segment_length);
    }
}

TEST(PacketHeaders, Ipv4AddressesAndTruncationMark) {
    const Frame good = test::ipv4_packet("192.168.1.10", "8.8.8.8", 17, Frame(8, 0));
    auto v = Ipv4View::parse(view(good));
    ASSERT_TRUE(v);
    EXPECT_EQ(ipv4_text(v->source()), "192.168.1.10");
    EXPECT_EQ(ipv4_text(v->destination()), "8.8.8.8");
    EXPECT_EQ(v->protocol(), kIpProtoUdp);
    EXPECT_FALSE(v->truncated());
    EXPECT_TRUE(Ipv4View::parse(view(cut(good, 24)))->truncated());
}

struct TcpCase {
    const char* name;
    Frame segment;
    ParseMode mode;
    std::optional<PacketError> error;
    std::size_t header_length = 0;
    std::size_t payload_length = 0;
};

TEST(PacketHeaders, TcpTable) {
    const Frame good = test::tcp_segment(50000, 443, TcpFlags::kSyn, Frame(10, 'x'));
    const TcpCase cases[] = {
        {"well formed", good, ParseMode::Strict, std::nullopt, 20, 10},
        {"exactly 20 bytes", cut(good, 20), ParseMode::Strict, std::nullopt, 20, 0},
        {"19 bytes", cut(good, 19), ParseMode::Strict, PacketError::Truncated},
        {"19 bytes lenient", cut(good, 19), ParseMode::Lenient, PacketError::Truncated},
        {"offset 4", with(good, 12, 0x40), ParseMode::Strict, PacketError::BadDataOffset},
        {"offset 4 lenient", with(good, 12, 0x40), ParseMode::Lenient, std::nullopt, 20, 10},
        {"offset 0 lenient", with(good, 12, 0x00), ParseMode::Lenient, std::nullopt, 20, 10},
        {"offset 6", with(good, 12, 0x60), ParseMode::Strict, std::nullopt, 24, 6},
        {"offset 15 beyond segment", with(good, 12, 0xF0), ParseMode::Strict, PacketError::BadDataOffset},
        {"offset 15 beyond segment lenient", with(good, 12, 0xF0), ParseMode::Lenient, std::nullopt, 60, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = TcpView::parse(view(c.segment), c.mode);
        if (c.error) {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(v) << describe(v.error());
        EXPECT_EQ(v->header_length(), c.header_length);
        EXPECT_EQ(v->payload().size(), c.payload_length);
        EXPECT_EQ(v->source_port(), 50000);
        EXPECT_EQ(v->destination_port(), 443);
    }
}

TEST(PacketHeaders, TcpSynOnlyIgnoresOtherBits) {
    struct {
        std::uint8_t flags;
        bool syn_only;
    } const cases[] = {{0x02, true}, {0x12, false}, {0x03, true}, {0x42, true}, {0x10, false}, {0x00, false}};
    for (const auto& c : cases) {
        const Frame seg = test::tcp_segment(1, 2, c.flags);
        EXPECT_EQ(TcpView::parse(view(seg))->syn_only(), c.syn_only) << int(c.flags);
    }
}

TEST(PacketHeaders, UdpTable) {
    const Frame good = test::udp_segment(53000, 53, Frame(22, 'q'));  // length field 30
    Frame padded = good;
    padded.resize(40, 0);
    struct {
        const char* name;
        Frame segment;
        ParseMode mode;
        std::optional<PacketError> error;
        std::size_t payload_length = 0;
    } const cases[] = {
        {"well formed", good, ParseMode::Strict, std::nullopt, 22},
        {"padding cut by length field", padded, ParseMode::Strict, std::nullopt, 22},
        {"padding kept when lenient", padded, ParseMode::Lenient, std::nullopt, 32},
        {"7 bytes", cut(good, 7), ParseMode::Lenient, PacketError::Truncated},
        {"length 7", with(with(good, 4, 0), 5, 7), ParseMode::Strict, PacketError::BadLength},
        {"length beyond segment", with(good, 5, 200), ParseMode::Strict, PacketError::BadLength},
        {"length beyond segment lenient", with(good, 5, 200), ParseMode::Lenient, std::nullopt, 22},
        {"header only", cut(good, 8), ParseMode::Lenient, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = UdpView::parse(view(c.segment), c.mode);
        if (c.error) {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(v) << describe(v.error());
        EXPECT_EQ(v->payload().size(), c.payload_length);
        EXPECT_EQ(v->destination_port(), 53);
    }
}

TEST(PacketHeaders, Ipv6PayloadCutAndVersion) {
    const Frame good = test::ipv6_packet("2001:db8::1", "fe80::1c2d:3e4f:5a6b:7c8d", 17, Frame(30, 0));
    auto v = Ipv6View::parse(view(good));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->next_header(), kIpProtoUdp);
    EXPECT_EQ(v->payload().size(), 30u);
    EXPECT_EQ(ipv6_text(v->source()), "2001:db8::1");
    EXPECT_EQ(ipv6_text(v->destination()), "fe80::1c2d:3e4f:5a6b:7c8d");

    // A payload length beyond the data is cut at the end of the bytes.
    auto over = Ipv6View::parse(view(with(good, 4, 0x10)));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->payload().size(), 30u);
    EXPECT_TRUE(over->truncated());

    EXPECT_EQ(Ipv6View::parse(view(cut(good, 39))).error(), PacketError::Truncated);
    EXPECT_EQ(Ipv6View::parse(view(cut(good, 40)))->payload().size(), 0u);
    EXPECT_EQ(Ipv6View::parse(view(with(good, 0, 0x40))).error(), PacketError::BadVersion);
    EXPECT_TRUE(Ipv6View::parse(view(with(good, 0, 0x40)), ParseMode::Lenient));
}

TEST(PacketHeaders, Ipv6TextIsRfc5952) {
    struct {
        const char* in;
        const char* out;
    } const cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // longest run wins
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs wins
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
        {"fe80::ABCD:0001", "fe80::abcd:1"},
        {"ff02::1:ff00:1", "ff02::1:ff00:1"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
        {"1:0:0:0:0:0:0:0", "1::"},
    };
    for (const auto& c : cases) EXPECT_EQ(ipv6_text(test::ipv6(c.in)), c.out) << c.in;
}

TEST(PacketHeaders, ErrorsHaveNames) {
    EXPECT_EQ(describe(PacketError::Truncated), "truncated header");
    EXPECT_EQ(describe(PacketError::BadDataOffset), "bad data offset");
}

}  // namespace
}  // namespace corvantide::capture
