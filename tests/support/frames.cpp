/*
 * Frames are built from the inside out as flat byte vectors: a TCP or UDP segment is wrapped by an
 * IP header, and that by an Ethernet header, each builder copying the finished inner bytes behind
 * its own fields. Length fields come from the size of what is passed in, so an inner layer must be
 * complete before it is wrapped. Addresses arrive as text and are parsed on each call; one that
 * does not parse throws std::invalid_argument.
 */
#include "support/frames.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace corvantide::test {

namespace {

// High byte first, which is network order: 0x0800 goes out as 08 00.
void put16(Frame& f, std::uint16_t v) {
    f.push_back(static_cast<std::uint8_t>(v >> 8));
    f.push_back(static_cast<std::uint8_t>(v));
}

void append(Frame& f, const auto& bytes) { f.insert(f.end(), bytes.begin(), bytes.end()); }

}  // namespace

std::array<std::uint8_t, 4> ipv4(std::string_view dotted) {
    std::array<std::uint8_t, 4> out{};
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    if (::inet_pton(AF_INET, std::string(dotted).c_str(), out.data()) != 1) throw std::invalid_argument("ipv4");
    return out;
}

std::array<std::uint8_t, 16> ipv6(std::string_view text) {
    std::array<std::uint8_t, 16> out{};
    if (::inet_pton(AF_INET6, std::string(text).c_str(), out.data()) != 1) throw std::invalid_argument("ipv6");
    return out;
}

std::array<std::uint8_t, 6> mac(std::string_view text) {
    std::array<std::uint8_t, 6> out{};
    unsigned v[6];
    // sscanf returns how many groups it converted, so text with fewer than six hex groups throws.
    if (std::sscanf(std::string(text).c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        throw std::invalid_argument("mac");
    for (int i = 0; i < 6; ++i) out[i] = static_cast<std::uint8_t>(v[i]);
    return out;
}

Frame ethernet(std::uint16_t ether_type, const Frame& payload, std::string_view src_mac, std::string_view dst_mac) {
    Frame f;
    // On the wire the destination comes before the source, the reverse of the parameter order.
    append(f, mac(dst_mac));
    append(f, mac(src_mac));
    put16(f, ether_type);
    append(f, payload);
    return f;
}

Frame tcp_segment(std::uint16_t src_port, std::uint16_t dst_port, std::uint8_t flags, const Frame& payload) {
    Frame f;
    put16(f, src_port);
    put16(f, dst_port);
    // Sequence number 1, acknowledgement number 0.
    append(f, std::array<std::uint8_t, 8>{0, 0, 0, 1, 0, 0, 0, 0});
    // The high four bits count the header in 4-byte words: 5 * 4 = 20 bytes, so no options.
    f.push_back(0x50);
    f.push_back(flags);
    put16(f, 65535);
    put16(f, 0);
    put16(f, 0);
    append(f, payload);
    return f;
}

Frame udp_segment(std::uint16_t src_port, std::uint16_t dst_port, const Frame& payload) {
    Frame f;
    put16(f, src_port);
    put16(f, dst_port);
    // The length counts the 8-byte header too: a 5-byte payload gives 13.
    put16(f, static_cast<std::uint16_t>(8 + payload.size()));
    // Over IPv4 a UDP checksum of 0 means that none was computed.
    put16(f, 0);
    append(f, payload);
    return f;
}

Frame ipv4_packet(std::string_view src, std::string_view dst, std::uint8_t protocol, const Frame& segment) {
    Frame f{0x45, 0};
    put16(f, static_cast<std::uint16_t>(20 + segment.size()));
    // Identification 1, then the Don't Fragment flag with fragment offset 0.
    append(f, std::array<std::uint8_t, 4>{0, 1, 0x40, 0});
    f.push_back(64);
    f.push_back(protocol);
    // Header checksum, so that a real stack accepts frames sent across a veth pair.
    put16(f, 0);
    append(f, ipv4(src));
    append(f, ipv4(dst));
    // Adds the ten 16-bit header words while the checksum field still holds zero, so both
    // addresses must already be in place. Carries are folded back into the low 16 bits: 0x2A1B3
    // becomes 0xA1B5, and its complement 0x5E4A is stored.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>((f[i] << 8) | f[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const auto checksum = static_cast<std::uint16_t>(~sum);
    f[10] = static_cast<std::uint8_t>(checksum >> 8);
    f[11] = static_cast<std::uint8_t>(checksum);
    append(f, segment);
    return f;
}

Frame ipv6_packet(std::string_view src, std::string_view dst, std::uint8_t next_header, const Frame& payload) {
    Frame f{0x60, 0, 0, 0};
    // Unlike the IPv4 total length, this leaves out the IPv6 header itself.
    put16(f, static_cast<std::uint16_t>(payload.size()));
    f.push_back(next_header);
    f.push_back(64);
    append(f, ipv6(src));
    append(f, ipv6(dst));
    append(f, payload);
    return f;
}

Frame arp_packet(std::uint16_t operation, std::string_view sender_mac, std::string_view sender_ip,
                 std::string_view target_mac, std::string_view target_ip) {
    Frame f;
    // Hardware type Ethernet and protocol type IPv4, followed by their address lengths, 6 and 4.
    put16(f, 1);
    put16(f, 0x0800);
    f.push_back(6);
    f.push_back(4);
    put16(f, operation);
    append(f, mac(sender_mac));
    append(f, ipv4(sender_ip));
    append(f, mac(target_mac));
    append(f, ipv4(target_ip));
    return f;
}

Frame tcp_frame(std::string_view src, std::uint16_t src_port, std::string_view dst, std::uint16_t dst_port,
                std::uint8_t flags, const Frame& payload) {
    return ethernet(0x0800, ipv4_packet(src, dst, 6, tcp_segment(src_port, dst_port, flags, payload)));
}

Frame udp_frame(std::string_view src, std::uint16_t src_port, std::string_view dst, std::uint16_t dst_port,
                const Frame& payload) {
    return ethernet(0x0800, ipv4_packet(src, dst, 17, udp_segment(src_port, dst_port, payload)));
}

Frame bytes(std::string_view text) { return Frame(text.begin(), text.end()); }

Frame dns_query(std::string_view name) {
    Frame msg{0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::size_t start = 0;
    // Writes each label behind its length: "a.bc" gives 1 'a' 2 'b' 'c'. The last label has no dot
    // after it, so its end is the end of the name, and start then moves past name.size() and ends
    // the loop.
    while (start <= name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        msg.push_back(static_cast<std::uint8_t>(dot - start));
        msg.insert(msg.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                   name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    // The zero-length root label ends the name; type A and class IN follow.
    msg.insert(msg.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
    return msg;
}

}  // namespace corvantide::test
