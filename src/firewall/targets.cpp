/*
 * Turns the text of a block request into a checked target and derives the short name of a program
 * from its path. An address passes through parsing, the folding of IPv4-mapped forms and the
 * clearing of host bits, in that order, because folding changes both the prefix and the width that
 * the clearing works with. `BlockTarget::text` then writes the result back from the parsed bytes.
 */
#include "firewall/targets.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvantide::firewall {

std::string BlockTarget::text() const {
    if (!prefix_length) return address.text();
    return fmt::format("{}/{}", address.text(), *prefix_length);
}

core::Result<BlockTarget> parse_block_target(std::string_view text) {
    auto refuse = [&] { return core::fail(fmt::format("IP invalide: {}", text)); };
    const auto slash = text.find('/');
    auto address = platform::IpAddress::parse(text.substr(0, slash));
    if (!address) return refuse();
    BlockTarget target{*address, std::nullopt, false};
    // The mapped form is ten zero bytes, then FF FF, then the four IPv4 bytes; the IPv4 test comes
    // first so that the later bytes are looked at only for IPv6.
    const bool mapped = !address->is_v4() &&
                        std::all_of(address->bytes.begin(), address->bytes.begin() + 10,
                                    [](std::uint8_t b) { return b == 0; }) &&
                        address->bytes[10] == 0xFF && address->bytes[11] == 0xFF;
    if (slash == std::string_view::npos) {
        if (mapped) {
            target.address = platform::IpAddress::v4(
                {address->bytes[12], address->bytes[13], address->bytes[14], address->bytes[15]});
            target.mapped_ipv4 = true;
        }
        return target;
    }

    const std::string_view digits = text.substr(slash + 1);
    // Three digits keep the value at 999 or less, so the sum below cannot overflow. Leading zeros
    // pass: "08" reads as 8.
    if (digits.empty() || digits.size() > 3) return refuse();
    unsigned prefix = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return refuse();
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    unsigned width = address->is_v4() ? 32 : 128;
    if (prefix == 0 || prefix > width) return refuse();
    if (mapped && prefix >= 96) {
        // ::ffff:0.0.0.0/96 is every IPv4 address, refused like 0.0.0.0/0.
        if (prefix == 96) return refuse();
        target.address = platform::IpAddress::v4(
            {address->bytes[12], address->bytes[13], address->bytes[14], address->bytes[15]});
        target.mapped_ipv4 = true;
        prefix -= 96;
        width = 32;
    }

    const std::size_t bytes = width / 8;
    for (std::size_t i = 0; i < bytes; ++i) {
        const unsigned first_bit = static_cast<unsigned>(i) * 8;
        if (first_bit >= prefix) {
            target.address.bytes[i] = 0;
        } else if (prefix - first_bit < 8) {
            const auto keep = static_cast<std::uint8_t>(0xFFu << (8 - (prefix - first_bit)));
            target.address.bytes[i] &= keep;
        }
    }
    target.prefix_length = static_cast<std::uint8_t>(prefix);
    return target;
}

core::Status check_program_path(std::string_view path) {
    constexpr std::string_view kRefused = "\n\r\"&';|`";
    if (path.empty() || path.size() > 260 || path.find_first_of(kRefused) != std::string_view::npos) {
        return core::fail(fmt::format("Chemin d'exe invalide: {}", path));
    }
    return {};
}

std::string program_file_name(std::string_view path) {
    auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    // A drive prefix such as "C:" is not a component.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        path.remove_prefix(2);
    }
    // "." components are skipped; the last component that remains is the file name.
    std::string_view last;
    // Each pass skips separators and takes one component. `C:\Tools\.\app.exe\` yields "Tools",
    // "." and "app.exe", then an empty component from the trailing separator, which leaves `last`
    // at "app.exe".
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && is_separator(path[i])) ++i;
        std::size_t j = i;
        while (j < path.size() && !is_separator(path[j])) ++j;
        const std::string_view component = path.substr(i, j - i);
        if (!component.empty() && component != ".") last = component;
        i = j;
    }
    // Only a final ".." gives "unknown"; one in the middle is passed over without being resolved,
    // so `a\..\b.exe` gives "b.exe".
    if (last.empty() || last == "..") return "unknown";
    return std::string(last);
}

}  // namespace corvantide::firewall
