/*
 * Reads Ethernet, ARP, IPv4, IPv6, TCP and UDP headers in place from captured bytes. A `parse`
 * checks lengths first and gives either a view or a `PacketError`; the accessors defined here then
 * read fixed offsets unchecked, relying on that check. Strict mode refuses headers whose version
 * or lengths contradict the bytes, while lenient mode clamps them and reads what it can. The two
 * `read_*_transport` functions chain a lenient IP view into a lenient TCP or UDP view and fill one
 * `TransportReading`, whose payload still points into the caller's packet.
 */
#include "capture/packet_headers.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvantide::capture {

namespace {

// Network order, high byte first: bytes 0x01 0xBB give 443. Nothing is bounds-checked, so `at + 1`
// must lie inside `b`.
std::uint16_t be16(Bytes b, std::size_t at) noexcept { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

std::uint32_t be32(Bytes b, std::size_t at) noexcept {
    // Each byte is widened to 32 bits before its shift; as a plain int, a first byte of 0x80 or
    // more would be shifted into the sign bit.
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

// Needs `at + N` bytes in `b`. The result is a copy, so an address stays valid after the frame's
// buffer is reused.
template <std::size_t N>
std::array<std::uint8_t, N> copy_array(Bytes b, std::size_t at) noexcept {
    std::array<std::uint8_t, N> out{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
    return out;
}

}  // namespace

std::string_view describe(PacketError error) noexcept {
    switch (error) {
        case PacketError::Truncated: return "truncated header";
        case PacketError::BadVersion: return "bad version";
        case PacketError::BadHeaderLength: return "bad header length";
        case PacketError::BadTotalLength: return "bad total length";
        case PacketError::BadDataOffset: return "bad data offset";
        case PacketError::BadLength: return "bad length";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    return "malformed packet";
}

std::string PacketErrorCounts::summary() const {
    std::string out;
    for (std::size_t i = 0; i < kPacketErrorKinds; ++i) {
        // Holds while the enumerators run from 0 without gaps up to `kPacketErrorKinds`.
        const auto error = static_cast<PacketError>(i);
        const std::uint64_t n = of(error);
        // Kinds never seen are left out: three truncated packets and nothing else give "truncated
        // header 3".
        if (n == 0) continue;
        if (!out.empty()) out += ", ";
        fmt::format_to(std::back_inserter(out), "{} {}", describe(error), n);
    }
    return out.empty() ? std::string("none") : out;
}

// ---- Ethernet ----

Parsed<EthernetView> EthernetView::parse(Bytes frame) noexcept {
    // The accessors read up to byte 13, so this length check is all they need.
    if (frame.size() < kHeaderLength) return PacketError::Truncated;
    return EthernetView(frame);
}

MacAddress EthernetView::destination() const noexcept { return copy_array<6>(frame_, 0); }
MacAddress EthernetView::source() const noexcept { return copy_array<6>(frame_, 6); }
// For a VLAN-tagged frame this is the tag's own type, 0x8100, not the type of the packet behind
// it.
std::uint16_t EthernetView::ether_type() const noexcept { return be16(frame_, 12); }

// ---- ARP ----

Parsed<ArpView> ArpView::parse(Bytes packet) noexcept {
    if (packet.size() < kLength) return PacketError::Truncated;
    // Cut to the ARP message itself, which drops the padding of a minimum-size Ethernet frame.
    return ArpView(packet.first(kLength));
}

std::uint16_t ArpView::hardware_type() const noexcept { return be16(bytes_, 0); }
std::uint16_t ArpView::protocol_type() const noexcept { return be16(bytes_, 2); }
std::uint16_t ArpView::operation() const noexcept { return be16(bytes_, 6); }
// From here on the offsets assume 6-byte hardware and 4-byte protocol addresses.
MacAddress ArpView::sender_mac() const noexcept { return copy_array<6>(bytes_, 8); }
Ipv4Address ArpView::sender_ip() const noexcept { return copy_array<4>(bytes_, 14); }
MacAddress ArpView::target_mac() const noexcept { return copy_array<6>(bytes_, 18); }
Ipv4Address ArpView::target_ip() const noexcept { return copy_array<4>(bytes_, 24); }

// ---- IPv4 ----

Parsed<Ipv4View> Ipv4View::parse(Bytes packet, ParseMode mode) noexcept {
    if (packet.size() < kMinHeaderLength) return PacketError::Truncated;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 words, 20 bytes.
    const std::size_t ihl_bytes = std::size_t{4} * (packet[0] & 0x0F);
    const std::size_t total = be16(packet, 2);

    if (mode == ParseMode::Strict) {
        if ((packet[0] >> 4) != 4) return PacketError::BadVersion;
        if (ihl_bytes < kMinHeaderLength || ihl_bytes > packet.size()) return PacketError::BadHeaderLength;
        if (total < ihl_bytes) return PacketError::BadTotalLength;
        // Bytes past the total length are link padding: a total of 40 in a 46-byte packet leaves a
        // 20-byte segment after a 20-byte header. A total beyond the captured bytes is not refused
        // but reported by the last argument.
        const std::size_t end = std::min(packet.size(), total);
        return Ipv4View(packet, ihl_bytes, packet.subspan(ihl_bytes, end - ihl_bytes), total > packet.size());
    }

    // A header length below the minimum is read as the minimum, so the fixed fields are never
    // taken for payload.
    const std::size_t header = std::max(ihl_bytes, kMinHeaderLength);
    // Unlike strict mode, a packet that ends with its header is refused here; past this check
    // `subspan` starts inside the packet.
    if (packet.size() <= header) return PacketError::Truncated;
    // The comparison keeps the unsigned subtraction from wrapping when the total is smaller than
    // the header; the segment is then empty.
    const std::size_t promised = total > ihl_bytes ? total - ihl_bytes : 0;
    const std::size_t end = std::min(packet.size(), header + promised);
    return Ipv4View(packet, header, packet.subspan(header, end - header), header + promised > packet.size());
}

std::uint16_t Ipv4View::total_length() const noexcept { return be16(bytes_, 2); }
Ipv4Address Ipv4View::source() const noexcept { return copy_array<4>(bytes_, 12); }
Ipv4Address Ipv4View::destination() const noexcept { return copy_array<4>(bytes_, 16); }

// ---- IPv6 ----

Parsed<Ipv6View> Ipv6View::parse(Bytes packet, ParseMode mode) noexcept {
    if (packet.size() < kHeaderLength) return PacketError::Truncated;
    if (mode == ParseMode::Strict && (packet[0] >> 4) != 6) return PacketError::BadVersion;
    // The IPv6 length leaves out the fixed header. With 1000 promised and 500 available, the
    // payload is 500 bytes and the last argument is true.
    const std::size_t promised = be16(packet, 4);
    const std::size_t available = packet.size() - kHeaderLength;
    const std::size_t length = std::min(promised, available);
    return Ipv6View(packet, packet.subspan(kHeaderLength, length), promised > available);
}

std::uint16_t Ipv6View::payload_length() const noexcept { return be16(bytes_, 4); }
Ipv6Address Ipv6View::source() const noexcept { return copy_array<16>(bytes_, 8); }
Ipv6Address Ipv6View::destination() const noexcept { return copy_array<16>(bytes_, 24); }

// ---- TCP ----

Parsed<TcpView> TcpView::parse(Bytes segment, ParseMode mode) noexcept {
    if (segment.size() < kMinHeaderLength) return PacketError::Truncated;
    // The high four bits count 32-bit words: 0x80 gives 8 words, a 32-byte header with 12 bytes of
    // options.
    const std::size_t offset_bytes = std::size_t{4} * (segment[12] >> 4);
    if (mode == ParseMode::Strict) {
        if (offset_bytes < kMinHeaderLength || offset_bytes > segment.size()) return PacketError::BadDataOffset;
        return TcpView(segment, offset_bytes, segment.subspan(offset_bytes));
    }
    const std::size_t header = std::max(offset_bytes, kMinHeaderLength);
    // An offset past the captured bytes gives an empty payload, since `subspan` must not start
    // beyond the end.
    const Bytes payload = header < segment.size() ? segment.subspan(header) : Bytes{};
    return TcpView(segment, header, payload);
}

std::uint16_t TcpView::source_port() const noexcept { return be16(bytes_, 0); }
std::uint16_t TcpView::destination_port() const noexcept { return be16(bytes_, 2); }
std::uint32_t TcpView::sequence() const noexcept { return be32(bytes_, 4); }
std::uint32_t TcpView::acknowledgement() const noexcept { return be32(bytes_, 8); }
// The raw field; a window scale agreed in the handshake is not applied.
std::uint16_t TcpView::window() const noexcept { return be16(bytes_, 14); }

// ---- UDP ----

Parsed<UdpView> UdpView::parse(Bytes segment, ParseMode mode) noexcept {
    if (segment.size() < kHeaderLength) return PacketError::Truncated;
    if (mode == ParseMode::Strict) {
        const std::size_t length = be16(segment, 4);
        // The UDP length includes its own header, so anything smaller than the header is
        // contradictory.
        if (length < kHeaderLength || length > segment.size()) return PacketError::BadLength;
        return UdpView(segment, segment.subspan(kHeaderLength, length - kHeaderLength));
    }
    // The length field is ignored here: the payload runs to the end of the segment, which the IP
    // view has already cut.
    return UdpView(segment, segment.subspan(kHeaderLength));
}

std::uint16_t UdpView::source_port() const noexcept { return be16(bytes_, 0); }
std::uint16_t UdpView::destination_port() const noexcept { return be16(bytes_, 2); }
std::uint16_t UdpView::length() const noexcept { return be16(bytes_, 4); }
std::uint16_t UdpView::checksum() const noexcept { return be16(bytes_, 6); }

// ---- The capture path's reading ----

namespace {

// The transport header at the start of `segment`, per its protocol; false for a refusal or another
// protocol. `tcp_headers` is what the byte count of a TCP packet adds to its payload.
bool read_transport(std::uint8_t protocol, Bytes segment, std::uint64_t tcp_headers, TransportReading& out,
                    PacketErrorCounts* refused) {
    out.protocol = protocol;
    if (protocol == kIpProtoTcp) {
        const auto tcp = TcpView::parse(segment, ParseMode::Lenient);
        if (!tcp) {
            if (refused != nullptr) refused->count(tcp.error());
            return false;
        }
        out.src_port = tcp->source_port();
        out.dst_port = tcp->destination_port();
        out.tcp_flags = tcp->flags();
        out.payload = tcp->payload();
        // Options are not counted: 1400 bytes of payload over IPv4 count as 1440, whatever the
        // real header lengths.
        out.byte_count = out.payload.size() + tcp_headers;
        return true;
    }
    if (protocol == kIpProtoUdp) {
        const auto udp = UdpView::parse(segment, ParseMode::Lenient);
        if (!udp) {
            if (refused != nullptr) refused->count(udp.error());
            return false;
        }
        out.src_port = udp->source_port();
        out.dst_port = udp->destination_port();
        out.payload = udp->payload();
        // The UDP header is counted but the IP header is not: 100 bytes of payload count as 108.
        out.byte_count = segment.size();
        return true;
    }
    // Another protocol is no malformed packet, so nothing is added to `refused`.
    return false;
}

}  // namespace

// Empty both for a refused header and for a protocol other than TCP or UDP; only the former is
// counted, and only when `refused` is given.
std::optional<TransportReading> read_ipv4_transport(Bytes packet, PacketErrorCounts* refused) {
    const auto ip = Ipv4View::parse(packet, ParseMode::Lenient);
    if (!ip) {
        if (refused != nullptr) refused->count(ip.error());
        return std::nullopt;
    }
    std::optional<TransportReading> out(std::in_place);
    // 40 is a 20-byte IPv4 header plus a 20-byte TCP header, both without options. A failure may
    // leave `out` partly filled, so it is dropped whole.
    if (!read_transport(ip->protocol(), ip->segment(), 40, *out, refused)) return std::nullopt;
    out->src_address = platform::IpAddress::v4(ip->source());
    out->dst_address = platform::IpAddress::v4(ip->destination());
    return out;
}

std::optional<TransportReading> read_ipv6_transport(Bytes packet, PacketErrorCounts* refused) {
    // The transport data runs to the payload length or the end of the frame, whichever is first.
    const auto ip = Ipv6View::parse(packet, ParseMode::Lenient);
    if (!ip) {
        if (refused != nullptr) refused->count(ip.error());
        return std::nullopt;
    }
    std::optional<TransportReading> out(std::in_place);
    // 60 is the 40-byte IPv6 header plus a 20-byte TCP header. Extension headers are not walked: a
    // packet that starts with one gives no reading and no count.
    if (!read_transport(ip->next_header(), ip->payload(), 60, *out, refused)) return std::nullopt;
    out->src_address = platform::IpAddress::v6(ip->source());
    out->dst_address = platform::IpAddress::v6(ip->destination());
    return out;
}

}  // namespace corvantide::capture
