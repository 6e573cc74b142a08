#pragma once

// Builders of Ethernet frames for tests: well-formed by default, with every field open to damage.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvantide::test {

using Frame = std::vector<std::uint8_t>;

std::array<std::uint8_t, 4> ipv4(std::string_view dotted);
std::array<std::uint8_t, 16> ipv6(std::string_view text);
std::array<std::uint8_t, 6> mac(std::string_view text);

// Ethernet header (14 bytes) followed by `payload`.
Frame ethernet(std::uint16_t ether_type, const Frame& payload, std::string_view src_mac = "02:00:00:00:00:01",
               std::string_view dst_mac = "02:00:00:00:00:02");

// A TCP header of 20 bytes (data offset 5) followed by `payload`.
Frame tcp_segment(std::uint16_t src_port, std::uint16_t dst_port, std::uint8_t flags, const Frame& payload = {});
// A UDP header whose length field covers the payload.
Frame udp_segment(std::uint16_t src_port, std::uint16_t dst_port, const Frame& payload = {});

// An IPv4 header of 20 bytes (version 4, IHL 5, total length covering `segment`, TTL 64).
Frame ipv4_packet(std::string_view src, std::string_view dst, std::uint8_t protocol, const Frame& segment);
// An IPv6 header (payload length covering `payload`, hop limit 64).
Frame ipv6_packet(std::string_view src, std::string_view dst, std::uint8_t next_header, const Frame& payload);
// An ARP packet over Ethernet and IPv4 (28 bytes).
Frame arp_packet(std::uint16_t operation, std::string_view sender_mac, std::string_view sender_ip,
                 std::string_view target_mac, std::string_view target_ip);

// Whole frames.
Frame tcp_frame(std::string_view src, std::uint16_t src_port, std::string_view dst, std::uint16_t dst_port,
                std::uint8_t flags, const Frame& payload = {});
Frame udp_frame(std::string_view src, std::uint16_t src_port, std::string_view dst, std::uint16_t dst_port,
                const Frame& payload = {});

Frame bytes(std::string_view text);
// A DNS query (id 0x1234, recursion desired) for one A record of `name`.
Frame dns_query(std::string_view name);

}  // namespace corvantide::test
