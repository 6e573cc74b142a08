/*
 * Renders network interfaces as text, as a short listing line or a full record, both putting their
 * addresses through the same bracketed, comma-separated join.
 */
#include "platform/frame_source.hpp"

#include <fmt/format.h>

namespace corvantide::platform {

std::string networks_text(const std::vector<IpNetwork>& networks) {
    std::string out = "[";
    for (std::size_t i = 0; i < networks.size(); ++i) {
        if (i != 0) out += ", ";
        out += networks[i].text();
    }
    out += "]";
    return out;
}

std::string interface_listing_line(const NetworkInterface& iface) {
    return fmt::format("  - {} (up={}, loopback={}, ips={})", iface.name, iface.is_up(), iface.is_loopback(),
                       networks_text(iface.networks));
}

std::string interface_record_text(const NetworkInterface& iface) {
    // Doubled braces are fmt's escape for literal ones. Flags print as the raw number, so an
    // interface that is up and loopback shows 5 (1 + 4), and a missing hardware address shows as
    // none.
    return fmt::format("{{name: {}, description: {}, index: {}, mac: {}, ips: {}, flags: {}}}", iface.name,
                       iface.description, iface.index,
                       iface.hardware_address ? mac_text(*iface.hardware_address) : std::string("none"),
                       networks_text(iface.networks), iface.flags);
}

}  // namespace corvantide::platform
