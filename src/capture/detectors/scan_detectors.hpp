#pragma once

// Port scans (one source sending SYNs to many ports within 10 s, either direction), closed-port
// probes (a remote source trying several local ports that are not open within 300 s) and lateral
// movement (a local process opening remote-administration ports on many internal hosts within
// 300 s). Signals: SYN-only TCP packets, their ports, direction and owning process.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/detectors/alert_dedup.hpp"
#include "capture/detectors/bounded_map.hpp"
#include "capture/detectors/detector_types.hpp"
#include "capture/detectors/port_window.hpp"
#include "capture/detectors/sliding_window.hpp"

namespace corvantide::capture::detectors {

inline constexpr Duration kPortScanWindow = std::chrono::seconds(10);
inline constexpr std::size_t kPortScanBound = 256;
inline constexpr std::size_t kPortScanListedPorts = 50;  // ports kept for the message
inline constexpr std::size_t kPortTextShown = 10;        // ports shown before the "…(+n)" suffix

inline constexpr Duration kProbeWindow = std::chrono::seconds(300);
inline constexpr std::size_t kProbeBound = 128;

inline constexpr Duration kLateralWindow = std::chrono::seconds(300);
inline constexpr std::size_t kLateralBound = 1024;
inline constexpr std::size_t kLateralHostThreshold = 5;
static_assert(kPortScanBound <= PortWindow::kMaxBound && kProbeBound <= PortWindow::kMaxBound);
inline constexpr std::array<std::uint16_t, 8> LATERAL_PORTS{22, 135, 139, 445, 3389, 5900, 5985, 5986};

enum class ScanDirection : std::uint8_t { Inbound = 0, Outbound = 1, Unknown = 2 };

ScanDirection scan_direction(DirectionCode code);
std::string_view scan_direction_label(ScanDirection direction);     // "ENTRANT (attaquant→nous)" ...
std::string_view scan_direction_key_name(ScanDirection direction);  // "inbound" ...

// The ports a source sent SYNs to, keyed by the source's IPv4 number.
struct PortScanTracker {
    explicit PortScanTracker(std::size_t threshold) : threshold(threshold) {}
    BoundedMap<PortWindow, std::uint64_t, MixedKeyHash> recent_syns{kPortScanWindow};
    std::size_t threshold;
};

struct ProbeTracker {
    explicit ProbeTracker(std::size_t threshold) : threshold(threshold) {}
    BoundedMap<PortWindow, std::uint64_t, MixedKeyHash> recent_probes{kProbeWindow};
    std::size_t threshold;
};

// Lower-case process name ("unknown" for none) and remote port.
struct LateralKey {
    std::string process;
    std::uint16_t port = 0;
    friend bool operator==(const LateralKey&, const LateralKey&) = default;
};
struct LateralKeyHash {
    std::size_t operator()(const LateralKey& k) const noexcept;
};

struct LateralContacts {
    BoundedMap<ObservationWindow<std::string, 4>, LateralKey, LateralKeyHash> contacts{kLateralWindow};
};

// Every SYN-only TCP packet, any direction. With `raised` (the behavioural alerts' deduplication),
// a hit that it would drop comes back as a duplicate: every SYN of a scan passes the threshold,
// and only one alert in the window is raised.
std::optional<DetectorHit> detect_port_scan(PortScanTracker& tracker, const PacketFields& packet, Instant now,
                                            const AlertDeduplicator* raised = nullptr);

// SYN-only TCP packets of code 1. `destination_port_open`: the destination port is in the set of
// open local TCP ports. `raised` as for the port scan.
std::optional<DetectorHit> detect_closed_port_probe(ProbeTracker& tracker, const PacketFields& packet,
                                                    bool destination_port_open, Instant now,
                                                    const AlertDeduplicator* raised = nullptr);

// SYN-only TCP packets of code 0.
std::optional<DetectorHit> detect_lateral_movement(LateralContacts& tracker, const PacketFields& packet, Instant now);

}  // namespace corvantide::capture::detectors
