/*
 * Reduces an Ethernet frame to one number from its IP addresses alone; ports and payload play no
 * part. The result has to stay equal to the kernel program's, so both sides change together.
 */
#include "platform/capture_fanout.hpp"

#include <algorithm>

namespace corvantide::platform {

namespace {

// Reads four bytes in network order as a host-order number; the caller has checked that `at + 3`
// is inside.
std::uint32_t word(std::span<const std::uint8_t> b, std::size_t at) noexcept {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

constexpr std::size_t kEthernetHeader = 14;

}  // namespace

std::uint32_t fanout_hash(std::span<const std::uint8_t> frame, std::span<const std::uint32_t> local_ipv4) noexcept {
    if (frame.size() < kEthernetHeader) return 0;
    const unsigned ether_type = unsigned{frame[12]} << 8 | frame[13];
    const auto net = frame.subspan(kEthernetHeader);
    // A frame too short for the words read counts as 0, as a failed load ends the kernel's program.
    if (ether_type == 0x0800) {
        if (net.size() < 20) return 0;
        const std::uint32_t src = word(net, 12), dst = word(net, 16);
        const auto local = [&](std::uint32_t a) { return std::ranges::find(local_ipv4, a) != local_ipv4.end(); };
        // When both ends are local, or neither is, the destination is taken.
        const std::uint32_t remote = local(dst) && !local(src) ? src : dst;
        return fanout_mix(remote);
    }
    if (ether_type == 0x86DD) {
        if (net.size() < 40) return 0;
        std::uint32_t x = 0;
        // Bytes 8 to 39 hold both addresses; XOR ignores their order, so swapping source and
        // destination gives the same number.
        for (std::size_t at = 8; at < 40; at += 4) x ^= word(net, at);
        return fanout_mix(x);
    }
    return 0;
}

}  // namespace corvantide::platform
