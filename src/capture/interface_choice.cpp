/*
 * Picks the network interface to capture on and describes its addresses. The choice runs up to
 * three passes over the same list, each with a looser rule, so a later interface with a usable
 * address beats an earlier one without. The other two functions turn an interface's networks into
 * an ordered set and that set into text.
 */
#include "capture/interface_choice.hpp"

#include <algorithm>

namespace corvantide::capture {

namespace {

bool usable(const platform::IpAddress& a) {
    if (a.is_v4()) {
        const bool unspecified = a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0;
        const bool link_local = a.bytes[0] == 169 && a.bytes[1] == 254;
        return !unspecified && !link_local;
    }
    // Fifteen zero bytes leave the last one to decide: 0 is :: and 1 is ::1, while ::2 passes.
    // Link-local fe80:: addresses pass too, unlike IPv4's 169.254.
    const bool zero_head = std::all_of(a.bytes.begin(), a.bytes.begin() + 15, [](auto b) { return b == 0; });
    return !(zero_head && (a.bytes[15] == 0 || a.bytes[15] == 1));
}

}  // namespace

std::optional<std::size_t> choose_capture_interface(std::span<const platform::NetworkInterface> interfaces) {
    auto first = [&](auto&& rule) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            if (!interfaces[i].is_loopback() && rule(interfaces[i])) return i;
        }
        return std::nullopt;
    };
    if (auto i = first([](const auto& f) {
            return std::any_of(f.networks.begin(), f.networks.end(), [](const auto& n) { return usable(n.address); });
        }))
        return i;
    if (auto i = first([](const auto& f) { return !f.networks.empty(); })) return i;
    return first([](const auto&) { return true; });
}

std::set<platform::IpAddress> local_addresses(const platform::NetworkInterface& iface) {
    std::set<platform::IpAddress> out;
    for (const auto& n : iface.networks) out.insert(n.address);
    return out;
}

// Addresses appear in the set's order, not the interface's; an empty set gives "{}".
std::string addresses_text(const std::set<platform::IpAddress>& addresses) {
    std::string out = "{";
    bool first = true;
    for (const auto& a : addresses) {
        if (!first) out += ", ";
        first = false;
        out += a.text();
    }
    out += "}";
    return out;
}

}  // namespace corvantide::capture
