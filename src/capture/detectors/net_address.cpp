/*
 * Parses address texts and sorts addresses into ranges by comparing their leading bits. The text
 * overloads try IPv4 first and then IPv6, and text that is neither answers false to both the
 * public and the internal test. A false result therefore does not prove the opposite.
 */
#include "capture/detectors/net_address.hpp"

#include <arpa/inet.h>

#include <string>

namespace corvantide::capture::detectors {

std::optional<Ipv6Bytes> parse_ipv6(std::string_view text) {
    // 45 characters is the longest text form of an IPv6 address, one with an embedded IPv4 part.
    if (text.empty() || text.size() > 45) return std::nullopt;
    // inet_pton needs a terminating null, which a string_view does not guarantee.
    std::string copy(text);
    Ipv6Bytes out{};
    if (inet_pton(AF_INET6, copy.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

namespace {

constexpr bool in_v4(std::uint32_t a, std::uint32_t network, int prefix) noexcept {
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (a & mask) == (network & mask);
}

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

}  // namespace

bool is_public_ipv4(std::uint32_t a) noexcept {
    if (in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(169, 254, 0, 0), 16) ||
        in_v4(a, v4(172, 16, 0, 0), 12) || in_v4(a, v4(192, 168, 0, 0), 16) || in_v4(a, v4(224, 0, 0, 0), 4)) {
        return false;
    }
    return a != 0 && a != 0xFFFFFFFFu;
}

bool is_public_ipv6(const Ipv6Bytes& a) noexcept {
    static constexpr Ipv6Bytes unspecified{};
    static constexpr Ipv6Bytes loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a != unspecified && a != loopback && a[0] != 0xFF;
}

bool is_public_address(const platform::IpAddress& address) noexcept {
    const auto& b = address.bytes;
    if (address.is_v4()) {
        return is_public_ipv4((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
                              b[3]);
    }
    return is_public_ipv6(b);
}

bool is_public_address(std::string_view text) {
    if (auto a = parse_ipv4(text)) return is_public_ipv4(*a);
    if (auto a = parse_ipv6(text)) return is_public_ipv6(*a);
    return false;
}

bool is_internal_address(std::string_view text) {
    if (auto a = parse_ipv4(text)) {
        return in_v4(*a, v4(10, 0, 0, 0), 8) || in_v4(*a, v4(172, 16, 0, 0), 12) || in_v4(*a, v4(192, 168, 0, 0), 16);
    }
    // Masking the lowest bit accepts both 0xFC and 0xFD as first byte, which is fc00::/7.
    if (auto a = parse_ipv6(text)) return ((*a)[0] & 0xFE) == 0xFC;
    return false;
}

}  // namespace corvantide::capture::detectors
