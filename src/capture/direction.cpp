/*
 * Looks up both ends of a packet in the machine's own address set to tell which way it went,
 * either from texts, giving the remote end and port too, or from parsed addresses, giving the code
 * alone.
 */
#include "capture/direction.hpp"

namespace corvantide::capture {

DirectionResult classify_direction(std::string_view src, std::string_view dst, std::uint16_t src_port,
                                   std::uint16_t dst_port, const LocalAddrs& local) {
    const auto s = platform::IpAddress::parse(src);
    const auto d = platform::IpAddress::parse(dst);
    const bool src_local = s && local.contains(*s);
    // An unparsable destination cannot be looked up and counts as not local, so a local source
    // still gives outbound, with the text passed back as it came.
    if (!d) return {dst, src_local ? kDirectionOutbound : kDirectionNeither, dst_port};
    const bool dst_local = local.contains(*d);
    if (src_local && !dst_local) return {dst, kDirectionOutbound, dst_port};
    if (dst_local && !src_local) return {src, kDirectionInbound, src_port};
    return {dst, kDirectionNeither, dst_port};
}

std::uint8_t direction_of(const platform::IpAddress& src, const platform::IpAddress& dst, const LocalAddrs& local) {
    const bool src_local = local.contains(src);
    const bool dst_local = local.contains(dst);
    if (src_local && !dst_local) return kDirectionOutbound;
    if (dst_local && !src_local) return kDirectionInbound;
    return kDirectionNeither;
}

}  // namespace corvantide::capture
