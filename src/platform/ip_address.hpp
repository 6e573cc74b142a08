#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/address_text.hpp"

namespace corvantide::platform {

// Four decimal octets 0-255 separated by dots, no leading zeros, nothing else; host order.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) noexcept;

// An IPv4 or IPv6 address as a value. IPv4 addresses use the first four bytes; the others are zero.
struct IpAddress {
    enum class Family : std::uint8_t { V4, V6 };

    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4(const std::array<std::uint8_t, 4>& b);
    static IpAddress v6(const std::array<std::uint8_t, 16>& b);
    // Dotted decimal first, then IPv6 text; the whole text must be an address.
    static std::optional<IpAddress> parse(std::string_view text);

    bool is_v4() const noexcept { return family == Family::V4; }
    // Dotted decimal, or the compressed IPv6 form of RFC 5952.
    std::string text() const;

    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

struct IpNetwork {
    IpAddress address;
    std::uint8_t prefix_length = 0;

    // "192.168.1.20/24"
    std::string text() const;
    friend auto operator<=>(const IpNetwork&, const IpNetwork&) = default;
};

}  // namespace corvantide::platform
