#pragma once

// How the kernel spreads captured frames over several capture workers: every frame of one remote
// host goes to the same worker, so what a worker remembers about a remote host is all there is to
// know. The remote end of an IPv4 frame is the one the analysis calls remote (the source when only
// the destination is one of ours, the destination otherwise); IPv6 frames hash both addresses the
// same way round, so a conversation stays on one worker; every other frame goes to worker 0. The
// kernel's program and this function compute the same number.

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvantide::platform {

// The mixing step both sides apply to the chosen address (32-bit arithmetic).
constexpr std::uint32_t fanout_mix(std::uint32_t x) noexcept {
    x ^= x >> 16;
    x *= 0x045d9f3bU;
    x ^= x >> 16;
    return x;
}

// The number the kernel's program returns for an Ethernet frame; `local_ipv4`: the machine's own
// IPv4 addresses, host order.
std::uint32_t fanout_hash(std::span<const std::uint8_t> frame, std::span<const std::uint32_t> local_ipv4) noexcept;

// The worker (0 to workers - 1) the kernel hands the frame to.
inline std::size_t fanout_worker(std::span<const std::uint8_t> frame, std::size_t workers,
                                 std::span<const std::uint32_t> local_ipv4) noexcept {
    return workers < 2 ? 0 : fanout_hash(frame, local_ipv4) % workers;
}

}  // namespace corvantide::platform
