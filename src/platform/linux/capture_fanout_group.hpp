#pragma once

// A packet-socket fanout group that spreads frames over the capture workers' sockets by
// `platform::fanout_hash`, computed in the kernel by a small classic-BPF program.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

struct sock_filter;

namespace corvantide::platform::linux_impl {

// More local addresses than this and the program's jumps would not fit its offsets.
inline constexpr std::size_t kFanoutMostLocalAddresses = 64;

// The kernel's side of fanout_hash for these local IPv4 addresses (host order), as instructions.
struct FanoutInstruction {
    std::uint16_t code;
    std::uint8_t jt;
    std::uint8_t jf;
    std::uint32_t k;
};
std::vector<FanoutInstruction> fanout_program(std::span<const std::uint32_t> local_ipv4);

// Makes a new group of its own (no other socket of the namespace can join it by chance) with `fd`,
// a bound packet socket, as its first member and the program as its spreading rule; the group's id.
core::Result<std::uint16_t> create_fanout_group(int fd, std::span<const std::uint32_t> local_ipv4);
// While a group fills, it spreads frames over the members it has so far, not over all of them:
// each socket takes no frame from before it is held until it is released, once all have joined.
core::Status hold_frames(int fd);
core::Status release_frames(int fd);
// Adds another bound packet socket to that group.
core::Status join_fanout_group(int fd, std::uint16_t group);

}  // namespace corvantide::platform::linux_impl
