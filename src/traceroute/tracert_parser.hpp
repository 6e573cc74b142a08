#pragma once

// Reads `tracert`'s output: one hop per line that names an address, with the first probe time whose unit
// is attached to its number.

#include <optional>
#include <string_view>
#include <vector>

#include "models/traceroute_hop.hpp"
#include "platform/ip_address.hpp"

namespace corvantide::threat_intel {
class GeoIp;
}

namespace corvantide::traceroute {

// Private, loopback and link-local addresses get no location.
bool is_unlocated(const platform::IpAddress& address) noexcept;

// A hop, or nothing for a line that is not one (headers, the closing line, timed-out probes, garbage).
std::optional<models::TracerouteHop> parse_tracert_line(std::string_view line, const threat_intel::GeoIp& geoip);

// Every hop of the output in order; lines end at line feeds, a carriage return before one is dropped.
std::vector<models::TracerouteHop> parse_tracert_output(std::string_view text, const threat_intel::GeoIp& geoip);

}  // namespace corvantide::traceroute
