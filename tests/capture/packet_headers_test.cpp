/*
 * Checks how packet bytes are read layer by layer: a good frame is built, a copy is changed or
 * cut, and the parse result is compared with a worked-out outcome. The Ethernet, ARP, IPv4, TCP,
 * UDP and IPv6 views are tried on their own first, with strict and lenient modes side by side
 * where they differ, since a damaged header can be refused by one and read by the other. The
 * transport table then runs whole IPv4 and IPv6 packets through the combined readers, which report
 * refusals to a shared error counter. The rest covers address text and the wording of errors.
 */
#include "capture/packet_headers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/frames.hpp"

namespace corvantide::capture {
namespace {

using test::Frame;

// Hands over the frame's pointer and exact size, so a length field inside the packet can claim
// more or less than the parser really has.
Bytes view(const Frame& f) { return Bytes(f.data(), f.size()); }

// Takes the frame by value, so the base packet stays intact for the next row. at() throws on an
// offset past the end. No checksum is redone after the change, and strict IPv4 parsing still
// accepts a packet whose total length was altered this way, so checksums play no part in these
// results.
Frame with(Frame f, std::size_t at, std::uint8_t value) {
    f.at(at) = value;
    return f;
}

// Shortens a copy and leaves its length fields alone, which makes the packet claim more than it
// holds. A size above the current one would grow the frame instead, since this is a plain resize.
Frame cut(Frame f, std::size_t size) {
    f.resize(size);
    return f;
}

TEST(PacketHeaders, EthernetFieldsAndShortFrames) {
    // The helper takes the source before the destination, while the header on the wire has the
    // destination first; two distinct addresses make a swap show.
    const Frame frame = test::ethernet(0x86DD, {1, 2, 3}, "aa:bb:cc:dd:ee:ff", "01:02:03:04:05:06");
    auto eth = EthernetView::parse(view(frame));
    ASSERT_TRUE(eth);
    EXPECT_EQ(mac_text(eth->source()), "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(mac_text(eth->destination()), "01:02:03:04:05:06");
    EXPECT_EQ(eth->ether_type(), kEtherTypeIpv6);
    EXPECT_EQ(eth->payload().size(), 3u);

    // The header is 14 bytes: two addresses of 6 and a type of 2. With 13 it is refused; with 14
    // it parses, even though no payload is left.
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
    // An ARP packet for Ethernet and IPv4 is 28 bytes: 8 of fixed fields, then two pairs of 6 + 4.
    // One byte less is refused.
    EXPECT_EQ(ArpView::parse(view(cut(arp, 27))).error(), PacketError::Truncated);
    // Hardware and protocol types are reported, not judged.
    EXPECT_TRUE(ArpView::parse(view(with(arp, 1, 7))));
}

// One row of the IPv4 table. An empty error means the parse must succeed, and the two lengths are
// compared only then, so refused rows leave them at zero.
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

    // The low half of byte 0 is the header length in 4-byte words and the high half the version,
    // so 0x65 changes the version alone and 0x4F asks for 60 bytes where 44 exist. Bytes 2 and 3
    // hold the total length, high byte first: 0x05 and 0xDC make 1500, and the segment still ends
    // with the data, at 44 - 20 = 24 bytes. In the last two rows a bare 20-byte header passes when
    // strict and is refused when lenient.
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
            // A failed ASSERT leaves the whole test, so error() is not asked of a parse that
            // succeeded, and the later rows do not run.
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error(), *c.error) << describe(v.error());
            continue;
        }
        // The text after << is built only when the assertion fails, so error() is not called on a
        // good result.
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
    // The header still says 20 + 8 = 28 bytes while 24 are left. That sets the mark instead of
    // failing the parse.
    EXPECT_TRUE(Ipv4View::parse(view(cut(good, 24)))->truncated());
}

// Works like Ipv4Case, with the payload behind the TCP header measured in place of the IP segment.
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
    // The high half of byte 12 is the header length in 4-byte words. The segment is 20 + 10 bytes,
    // so 0x60 gives a 24-byte header that takes 4 of the payload bytes and leaves 6. 0xF0 asks for
    // 60 bytes out of 30: strict refuses it, while lenient reports 60 as the header length with an
    // empty payload.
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
        // The ports are the first four bytes of the segment, so a header length that is odd but
        // tolerated must not shift them.
        EXPECT_EQ(v->source_port(), 50000);
        EXPECT_EQ(v->destination_port(), 443);
    }
}

TEST(PacketHeaders, TcpSynOnlyIgnoresOtherBits) {
    // SYN is 0x02 and ACK is 0x10: the first must be set and the second clear. 0x03 adds FIN and
    // 0x42 adds ECE, and neither changes the answer.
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
    // The length field is bytes 4 and 5 and includes the 8-byte header. Strict ends the payload
    // there, so 40 bytes with a length of 30 give 30 - 8 = 22; lenient goes by the data and gives
    // 40 - 8 = 32. Setting byte 5 to 200 claims 200 bytes, as byte 4 is zero, and a length of 7 is
    // shorter than the header itself.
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
    // 0x10 in the high byte turns the payload length of 30 into 0x101E, which is 4126.
    ASSERT_TRUE(over);
    EXPECT_EQ(over->payload().size(), 30u);
    EXPECT_TRUE(over->truncated());

    // The fixed header is 40 bytes. With exactly 40 the parse succeeds and the payload is empty,
    // though the length field still says 30.
    EXPECT_EQ(Ipv6View::parse(view(cut(good, 39))).error(), PacketError::Truncated);
    EXPECT_EQ(Ipv6View::parse(view(cut(good, 40)))->payload().size(), 0u);
    // 0x40 puts version 4 in the high half of the first byte. No mode is given here, so the
    // refusal shows that the default checks the version.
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
    // The text goes to address bytes and back, so upper case or leading zeros in the input cannot
    // carry over to the output.
    for (const auto& c : cases) EXPECT_EQ(ipv6_text(test::ipv6(c.in)), c.out) << c.in;
}

// A whole IPv4 packet around a TCP segment: 20 + 20 header bytes and the payload, so 10 payload
// bytes make a total length of 50.
Frame tcp4(std::uint8_t flags, const Frame& payload) {
    return test::ipv4_packet("10.0.0.2", "203.0.113.5", 6, test::tcp_segment(40000, 443, flags, payload));
}
Frame udp4(const Frame& payload) {
    return test::ipv4_packet("10.0.0.2", "8.8.8.8", 17, test::udp_segment(5000, 53, payload));
}
// The next header is passed on as given and not matched with the transport bytes, which lets a row
// put a UDP segment behind a next header of 0.
Frame v6(std::uint8_t next, const Frame& transport) {
    return test::ipv6_packet("2001:db8::10", "2606:4700::1111", next, transport);
}
// Adds zero bytes behind the packet without touching its length fields, as Ethernet padding does.
Frame grown(Frame f, std::size_t more) {
    f.resize(f.size() + more, 0);
    return f;
}
// Sets a 16-bit field in network order, high byte first: 0 and 10 at offset 2 make an IPv4 total
// length of 10.
Frame with2(Frame f, std::size_t at, std::uint8_t hi, std::uint8_t lo) {
    f.at(at) = hi;
    f.at(at + 1) = lo;
    return f;
}

// The capture path's one reading of both families: what each packet counts, and why a refused one
// was refused. A padded, shortened or odd header must count the same bytes on both paths.
TEST(PacketHeaders, TransportReadingTable) {
    const Frame tcp10 = tcp4(0x18, Frame(10, 'a'));
    const Frame udp30 = udp4(Frame(30, 'q'));
    const Frame v6tcp = v6(6, test::tcp_segment(50000, 443, 0x18, Frame(100, 'x')));
    const Frame v6udp = v6(17, test::udp_segment(5353, 53, Frame(22, 'q')));
    // A row has one of three outcomes: a byte count for a packet that is read, a refusal with its
    // error, or neither for a protocol the readers pass over.
    struct Case {
        const char* name;
        bool ipv6;
        Frame packet;
        std::optional<std::uint64_t> byte_count;  // none: refused or another protocol
        std::size_t payload = 0;
        std::optional<PacketError> refused = std::nullopt;
    };
    // TCP counts its payload plus 40 for IPv4 or 60 for IPv6; UDP counts its 8-byte header and
    // payload without the IP header, as in 8 + 30 = 38. In the row with IHL 4, the total of 50
    // less 16 gives a 34-byte segment starting at byte 20. Its TCP header takes 20, so the payload
    // is 14 and the count 54. A payload length with 0x04 in its high byte claims 1054 bytes and
    // still counts the 30 present.
    const Case cases[] = {
        {"TCP with 10 bytes: payload + 40", false, tcp10, 50, 10},
        // Header length nibble 4 counts as 20 bytes, while the segment runs to 16 bytes short of the
        // total length: 4 bytes of what follows are taken in when the frame has them.
        {"IHL below 5", false, grown(with(tcp10, 0, 0x44), 12), 54, 14},
        {"Ethernet padding is not payload", false, grown(tcp10, 12), 50, 10},
        {"total length below the header: nothing", false, with2(tcp10, 2, 0, 10), std::nullopt, 0,
         PacketError::Truncated},
        {"data offset 4 counts as 20", false, with(tcp10, 20 + 12, 0x40), 50, 10},
        {"bare TCP header", false, tcp4(0x02, {}), 40, 0},
        {"UDP counts its segment", false, udp30, 38, 30},
        {"ICMP", false, test::ipv4_packet("10.0.0.2", "10.0.0.3", 1, Frame(8, 0)), std::nullopt},
        {"19 TCP bytes", false, test::ipv4_packet("10.0.0.2", "10.0.0.3", 6, Frame(19, 0)), std::nullopt, 0,
         PacketError::Truncated},
        {"7 UDP bytes", false, test::ipv4_packet("10.0.0.2", "10.0.0.3", 17, Frame(7, 0)), std::nullopt, 0,
         PacketError::Truncated},
        {"header alone", false, Frame(20, 0x45), std::nullopt, 0, PacketError::Truncated},
        {"below an IPv4 header", false, Frame(12, 0x45), std::nullopt, 0, PacketError::Truncated},
        {"IPv6 TCP: payload + 60", true, v6tcp, 160, 100},
        {"IPv6 UDP counts its segment", true, v6udp, 30, 22},
        {"IPv6 payload length past the data", true, with(v6udp, 4, 0x04), 30, 22},
        {"IPv6 padding", true, grown(v6udp, 10), 30, 22},
        {"IPv6 without transport data", true, v6(17, {}), std::nullopt, 0, PacketError::Truncated},
        {"IPv6 hop-by-hop header", true, v6(0, test::udp_segment(1, 2)), std::nullopt},
        {"IPv6 19 TCP bytes", true, v6(6, Frame(19, 0)), std::nullopt, 0, PacketError::Truncated},
        {"IPv6 7 UDP bytes", true, v6(17, Frame(7, 0)), std::nullopt, 0, PacketError::Truncated},
        {"below an IPv6 header", true, Frame(39, 0x60), std::nullopt, 0, PacketError::Truncated},
    };
    // Shared by the rows, so the count grows through the loop and is compared with the value taken
    // just before each read.
    PacketErrorCounts counts;
    std::uint64_t truncated = 0;
    for (const auto& c : cases) {
        const std::uint64_t before = counts.of(PacketError::Truncated);
        const auto read = c.ipv6 ? read_ipv6_transport(view(c.packet), &counts)
                                 : read_ipv4_transport(view(c.packet), &counts);
        ASSERT_EQ(read.has_value(), c.byte_count.has_value()) << c.name;
        // A refused row must add one and another row nothing, so an unread protocol does not pass
        // for a broken header. This looks at Truncated alone and at whether refused is set, not at
        // its value; a row refused for another kind would need a check of its own.
        EXPECT_EQ(counts.of(PacketError::Truncated) - before, c.refused ? 1u : 0u) << c.name;
        if (c.refused) ++truncated;
        if (!read) continue;
        // The ASSERT on has_value() has already matched the two, so byte_count is set whenever
        // this line is reached.
        EXPECT_EQ(read->byte_count, *c.byte_count) << c.name;
        EXPECT_EQ(read->payload.size(), c.payload) << c.name;
        EXPECT_EQ(read->v4(), !c.ipv6) << c.name;
        // The payload is the packet's own bytes, not a copy.
        if (!read->payload.empty()) {
            EXPECT_GE(read->payload.data(), c.packet.data()) << c.name;
            EXPECT_LE(read->payload.data() + read->payload.size(), c.packet.data() + c.packet.size()) << c.name;
        }
    }
    // Nine rows are refused, so the text is "truncated header 9". Comparing the whole summary also
    // shows that no other kind was counted.
    EXPECT_EQ(counts.summary(), "truncated header " + std::to_string(truncated));

    // The counter can be left out. The results are dereferenced unchecked because the table has
    // already read these same packets, and a failure there would have ended the test.
    const auto tcp = *read_ipv4_transport(view(tcp10));
    EXPECT_EQ(tcp.src_address.text(), "10.0.0.2");
    EXPECT_EQ(tcp.dst_address.text(), "203.0.113.5");
    EXPECT_EQ(tcp.src_port, 40000);
    EXPECT_EQ(tcp.dst_port, 443);
    EXPECT_EQ(tcp.tcp_flags, 0x18);
    EXPECT_TRUE(tcp.tcp());
    const auto six = *read_ipv6_transport(view(v6udp));
    EXPECT_EQ(six.src_address.text(), "2001:db8::10");
    EXPECT_EQ(six.dst_port, 53);
    EXPECT_FALSE(six.tcp());
}

TEST(PacketHeaders, ErrorCountsSummariseEveryKindMet) {
    PacketErrorCounts counts;
    EXPECT_EQ(counts.summary(), "none");
    counts.count(PacketError::BadLength);
    counts.count(PacketError::Truncated);
    counts.count(PacketError::BadLength);
    // Kinds come in a fixed order, neither as first counted nor largest first: BadLength was met
    // first and twice, yet stands second. Kinds with no count are left out.
    EXPECT_EQ(counts.summary(), "truncated header 1, bad length 2");
}

TEST(PacketHeaders, ErrorsHaveNames) {
    EXPECT_EQ(describe(PacketError::Truncated), "truncated header");
    EXPECT_EQ(describe(PacketError::BadDataOffset), "bad data offset");
}

}  // namespace
}  // namespace corvantide::capture
