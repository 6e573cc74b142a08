#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "capture/direction.hpp"
#include "capture/port_mapper.hpp"
#include "capture/traffic_aggregates.hpp"

namespace corvantide::capture::analysis {
struct AlertSubject;
}

namespace corvantide::capture {

// What the reduced IPv6 treatment takes from one frame.
struct Ipv6Segment {
    // As values: the texts (RFC 5952) are written only where they are handed on.
    platform::IpAddress src_address;
    platform::IpAddress dst_address;
    std::string protocol;  // "TCP" or "UDP"
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    // UDP: the segment, header included; TCP: the payload plus 60 for the headers.
    std::uint64_t byte_count = 0;
    std::span<const std::uint8_t> payload;
};

// Reads a whole Ethernet frame carrying IPv6. None for next headers other than TCP and UDP
// (extension headers included) and for segments below their minimum length.
std::optional<Ipv6Segment> parse_ipv6_segment(std::span<const std::uint8_t> frame);

// The threat-intelligence match of the packet toward its remote end (as `dst_ip`, `dst_port`), the
// remote address also as a value. Its result is not used here.
using ThreatIntelCheck =
    std::function<void(const analysis::AlertSubject& packet, const platform::IpAddress& remote_address)>;

// IPv6 frames create no flow and run no detector: the owner is resolved, the remote address is
// matched and the packet is added to its process's aggregate, stamped `now` (the frame's arrival).
void handle_ipv6_frame(std::span<const std::uint8_t> frame, const LocalAddrs& local, PortMapper& port_map,
                       const ProcessCache& cache, AppTrafficMap& traffic, const ThreatIntelCheck& check_threat_intel,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace corvantide::capture
