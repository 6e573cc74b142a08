#pragma once

// Texts of link and network addresses, header-only so that the packet views (also built into the
// fuzz targets) and the platform layer write addresses the same way.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace corvantide::platform {

using MacAddress = std::array<std::uint8_t, 6>;
using Ipv4Address = std::array<std::uint8_t, 4>;
using Ipv6Address = std::array<std::uint8_t, 16>;

namespace detail {
inline constexpr char kHex[] = "0123456789abcdef";
}

// "aa:bb:cc:dd:ee:ff", lower-case hexadecimal.
inline std::string mac_text(const MacAddress& mac) {
    std::string out;
    out.reserve(17);
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i != 0) out.push_back(':');
        out.push_back(detail::kHex[mac[i] >> 4]);
        out.push_back(detail::kHex[mac[i] & 0x0F]);
    }
    return out;
}

// Dotted decimal.
inline std::string ipv4_text(const Ipv4Address& a) {
    std::string out;
    out.reserve(15);
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i != 0) out.push_back('.');
        out += std::to_string(a[i]);
    }
    return out;
}

// The compressed text form of RFC 5952; IPv4-mapped addresses keep a dotted tail.
inline std::string ipv6_text(const Ipv6Address& a) {
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);

    // IPv4-mapped addresses keep their dotted tail (RFC 5952 section 5).
    const bool mapped = std::all_of(groups.begin(), groups.begin() + 5, [](auto g) { return g == 0; }) &&
                        groups[5] == 0xFFFF;
    const std::size_t hex_groups = mapped ? 6 : 8;

    // The longest run of two or more zero groups is written "::"; the first wins a tie.
    std::size_t best_start = hex_groups, best_len = 0;
    for (std::size_t i = 0; i < hex_groups;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < hex_groups && groups[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best_start = hex_groups;

    std::string out;
    out.reserve(45);
    for (std::size_t i = 0; i < hex_groups;) {
        if (i == best_start) {
            out += "::";
            i += best_len;
            continue;
        }
        if (!out.empty() && out.back() != ':') out.push_back(':');
        char buf[4];
        int n = 0;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (groups[i] >> shift) & 0x0F;
            if (n == 0 && digit == 0 && shift != 0) continue;
            buf[n++] = detail::kHex[digit];
        }
        out.append(buf, static_cast<std::size_t>(n));
        ++i;
    }
    if (mapped) {
        if (out.back() != ':') out.push_back(':');
        out += ipv4_text({a[12], a[13], a[14], a[15]});
    }
    return out;
}

}  // namespace corvantide::platform
