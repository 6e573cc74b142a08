/*
 * Turns address text into values and values back into text. IPv4 text goes through the strict
 * decimal parser, and only what that refuses is handed to inet_pton as IPv6. Printing branches on
 * the stored family, and a network adds its prefix length after a slash.
 */
#include "platform/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/address_text.hpp"

namespace corvantide::platform {

std::optional<std::uint32_t> parse_ipv4(std::string_view text) noexcept {
    if (text.empty() || text.size() > 15) return std::nullopt;
    std::uint32_t value = 0;
    int octets = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        unsigned octet = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            octet = octet * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            if (i - start > 3) return std::nullopt;
        }
        const std::size_t digits = i - start;
        if (digits == 0 || octet > 255) return std::nullopt;
        if (digits > 1 && text[start] == '0') return std::nullopt;  // no octal-looking octets
        value = (value << 8) | octet;
        ++octets;
        if (octets == 4) break;
        if (i >= text.size() || text[i] != '.') return std::nullopt;
        ++i;
    }
    if (i != text.size()) return std::nullopt;
    return value;
}

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& b) {
    IpAddress a;
    // The twelve bytes left over stay zero; the defaulted comparison looks at all sixteen, so
    // equal IPv4 addresses need them equal.
    std::copy(b.begin(), b.end(), a.bytes.begin());
    return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& b) {
    IpAddress a;
    a.family = Family::V6;
    a.bytes = b;
    return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton reads a NUL-terminated text, so an embedded NUL must not cut the input short.
    if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
    if (const auto a = parse_ipv4(text)) {
        // Back from the host-order number to bytes in written order: 0x01020304 gives 1, 2, 3, 4.
        return v4({static_cast<std::uint8_t>(*a >> 24), static_cast<std::uint8_t>(*a >> 16),
                   static_cast<std::uint8_t>(*a >> 8), static_cast<std::uint8_t>(*a)});
    }
    // A string_view need not end in a NUL, which inet_pton needs, hence the copy.
    const std::string s(text);
    std::array<std::uint8_t, 16> v6bytes{};
    if (::inet_pton(AF_INET6, s.c_str(), v6bytes.data()) == 1) return v6(v6bytes);
    return std::nullopt;
}

std::string IpAddress::text() const {
    if (is_v4()) return ipv4_text({bytes[0], bytes[1], bytes[2], bytes[3]});
    return ipv6_text(bytes);
}

std::string IpNetwork::text() const { return address.text() + "/" + std::to_string(prefix_length); }

}  // namespace corvantide::platform
