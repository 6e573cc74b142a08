#pragma once

// Shells and script interpreters that connect out to a public address on a port ordinary web
// and name traffic does not use (suspected reverse shells), and built-in system tools that talk
// to public addresses (living off the land). Signals: outbound packets and their owning process;
// each key alerts at most once per 600 s quiet period.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "capture/detectors/bounded_map.hpp"
#include "capture/detectors/detector_types.hpp"

namespace corvantide::capture::detectors {

inline constexpr std::array<std::uint16_t, 5> kReverseShellExemptPorts{53, 80, 443, 8080, 8443};
inline constexpr Duration kSystemToolQuietPeriod = std::chrono::seconds(600);

// Which memory an entry is: a reverse-shell key (lower-case name, address and port) or a
// system-tool key (lower-case name and address).
struct SystemToolKey {
    std::uint32_t v4 = 0;    // the remote address when it is IPv4
    std::uint16_t port = 0;  // reverse-shell keys only
    std::uint8_t name = 0;   // the name's place in the process lists, times two, plus one when it ends in ".exe"
    bool reverse_shell = false;
    std::string other_address;  // the remote address text when it is not IPv4
    friend bool operator==(const SystemToolKey&, const SystemToolKey&) = default;
};
struct SystemToolKeyHash {
    std::size_t operator()(const SystemToolKey& k) const noexcept;
};

struct SystemToolAlerts {
    explicit SystemToolAlerts(Duration quiet = kSystemToolQuietPeriod) : quiet_period(quiet), last_alert(quiet) {}
    Duration quiet_period;
    BoundedMap<Instant, SystemToolKey, SystemToolKeyHash> last_alert;
};

// Outbound packets (code 0), TCP and UDP.
std::optional<DetectorHit> detect_reverse_shell(SystemToolAlerts& alerts, const PacketFields& packet, Instant now);

}  // namespace corvantide::capture::detectors
