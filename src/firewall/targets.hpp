#pragma once

// What a block request names, checked before anything reaches the firewall: an address or network is
// parsed and written again in its one canonical form, so that no text of the request itself is ever
// handed on, and a program path is checked for the characters the firewall tools cannot take.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/ip_address.hpp"

namespace corvantide::firewall {

// A remote address, or a network of addresses when a prefix length was given.
struct BlockTarget {
    platform::IpAddress address;
    std::optional<std::uint8_t> prefix_length;
    // Written as an IPv4-mapped IPv6 address (::ffff:a.b.c.d), taken as the IPv4 address it stands for.
    bool mapped_ipv4 = false;

    // "198.18.0.2", "2001:db8::1", "10.0.0.0/8": the address text, then "/" and the prefix for a network.
    std::string text() const;
};

// Parses an address or network; a network's host bits are cleared. An IPv4-mapped IPv6 address, or a
// network of them (a prefix of 96 or more), is the IPv4 address or network it stands for: the traffic it
// names is IPv4, which an IPv6 rule would never match. Refused (message "IP invalide: {}"
// with the text as sent): anything that is not exactly one address with an optional decimal prefix,
// zone ids, and a prefix of 0, which would cover every address.
core::Result<BlockTarget> parse_block_target(std::string_view text);

// 1 to 260 bytes and none of line feed, carriage return, '"', '&', '\'', ';', '|' and '`'; otherwise
// "Chemin d'exe invalide: {}" with the path as sent.
core::Status check_program_path(std::string_view path);

// The last component of a path with "\" and "/" both taken as separators, trailing separators ignored;
// "unknown" when there is none (a root, a bare drive, a path ending in "..").
std::string program_file_name(std::string_view path);

}  // namespace corvantide::firewall
