#pragma once

#include <cstdint>
#include <set>
#include <string_view>

#include "platform/ip_address.hpp"

namespace corvantide::capture {

// The machine's own addresses, fixed when capture starts.
using LocalAddrs = std::set<platform::IpAddress>;

inline constexpr std::uint8_t kDirectionOutbound = 0;
inline constexpr std::uint8_t kDirectionInbound = 1;
inline constexpr std::uint8_t kDirectionNeither = 2;

struct DirectionResult {
    // One of the two input texts, unchanged.
    std::string_view remote;
    std::uint8_t direction = kDirectionNeither;
    std::uint16_t remote_port = 0;
};

// Which end of a packet is this machine. Outbound: the source is local and the destination is
// not; inbound: the destination is local and the source is not (an unparsable source counts as
// not local); otherwise neither, with the destination as the remote end. Every code but inbound
// counts as sent when byte counts are split.
DirectionResult classify_direction(std::string_view src, std::string_view dst, std::uint16_t src_port,
                                   std::uint16_t dst_port, const LocalAddrs& local);
// The direction code alone, for a path that holds the addresses as values and writes only the
// texts it needs.
std::uint8_t direction_of(const platform::IpAddress& src, const platform::IpAddress& dst, const LocalAddrs& local);

}  // namespace corvantide::capture
