#pragma once

// Strict parsing of address texts as the detectors need it: the whole text must be one IPv4
// dotted quad or one IPv6 address, and the range tests the detectors share.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/ip_address.hpp"

namespace corvantide::capture::detectors {

using Ipv6Bytes = std::array<std::uint8_t, 16>;

using platform::parse_ipv4;
std::optional<Ipv6Bytes> parse_ipv6(std::string_view text);

// Public address for the reverse-shell and system-tool test: every parsed address outside the
// private, loopback, link-local, unspecified, broadcast and multicast ranges.
bool is_public_address(std::string_view text);
// The same test on an address the caller already holds as a number, so the per-packet path reads
// no text. The family decides, as the text form's parse would: an IPv4-mapped IPv6 address is an
// IPv6 address here (public unless it is ::, ::1 or in ff00::/8).
bool is_public_address(const platform::IpAddress& address) noexcept;
bool is_public_ipv4(std::uint32_t address) noexcept;  // host order
bool is_public_ipv6(const Ipv6Bytes& address) noexcept;

// Internal host for lateral movement: 10/8, 172.16/12, 192.168/16 or IPv6 fc00::/7.
bool is_internal_address(std::string_view text);

}  // namespace corvantide::capture::detectors
