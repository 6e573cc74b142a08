#pragma once

#include <optional>
#include <set>
#include <span>

#include "platform/frame_source.hpp"

namespace corvantide::capture {

// The interface to watch, by position in `interfaces`. The first rule that finds one wins, and the
// earliest interface within a rule: (1) not loopback, with an address that can carry traffic (IPv4
// other than 0.0.0.0 and outside 169.254.0.0/16, IPv6 other than :: and ::1); (2) not loopback, with
// any address; (3) not loopback. None when every interface is a loopback or there is none. The up
// flag plays no part.
std::optional<std::size_t> choose_capture_interface(std::span<const platform::NetworkInterface> interfaces);

// The addresses of the interface's networks, duplicates collapsed.
std::set<platform::IpAddress> local_addresses(const platform::NetworkInterface& iface);

// "{192.168.1.20, fe80::1c2d:3e4f:5a6b:7c8d}"
std::string addresses_text(const std::set<platform::IpAddress>& addresses);

}  // namespace corvantide::capture
