#pragma once

// Command-and-control beaconing. Implants call home on a timer and say little each time, while
// people and most programs do not keep a steady rhythm; so what we look for is one local process
// reaching the same remote address and port at nearly constant intervals with nearly constant
// sizes. Only the last 20 sampled openings (TCP) or datagrams (UDP) of each process, address and
// port are kept: enough for the jitter and spread to mean something, little enough that the
// per-key memory stays fixed. A mean interval under 10 s is chatter (polling, keep-alives) rather
// than a timer, and NTP (port 123) is left out because its clients keep exactly such a rhythm.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "capture/detectors/alert_dedup.hpp"
#include "capture/detectors/bounded_map.hpp"
#include "capture/detectors/detector_types.hpp"
#include "capture/detectors/sliding_window.hpp"

namespace corvantide::capture::detectors {

inline constexpr std::uint16_t kBeaconExcludedPort = 123;
inline constexpr std::size_t kBeaconObservationsKept = 20;
inline constexpr std::size_t kBeaconObservationsNeeded = 5;
inline constexpr double kBeaconMinMeanSecs = 10.0;
inline constexpr double kBeaconMaxMeanSecs = 600.0;
inline constexpr double kBeaconMaxJitter = 0.3;
inline constexpr double kBeaconIntervalWeight = 50.0;
inline constexpr double kBeaconSizeWeight = 35.0;
inline constexpr double kBeaconMaxSizeSpread = 0.15;
inline constexpr double kBeaconObservationWeight = 15.0;
inline constexpr std::uint8_t kBeaconCriticalConfidence = 85;
inline constexpr std::uint8_t kBeaconHighConfidence = 70;
// Histories are kept by count, not age; one untouched for an hour can no longer hold a
// qualifying series (an interval that long breaks the jitter bound at any admissible mean), so
// dropping it loses nothing but memory.
inline constexpr Duration kBeaconHistoryIdle = std::chrono::hours(1);

// Each observation's size with its instant, oldest first. A spoofed flood brings a new key with
// nearly every packet: the ring keeps one more than the kept observations (a new one goes in
// before the oldest leaves) inside the entry, where two deques took four allocations a key.
struct BeaconHistory {
    ObservationRing<std::uint64_t, 32> observations;
    static_assert(kBeaconObservationsKept < 32);
};

struct BeaconHistories {
    BoundedMap<BeaconHistory> histories{kBeaconHistoryIdle};
};

struct BeaconStats {
    std::size_t observations;
    double mean_interval;
    double jitter;
    double mean_size;
    double size_spread;  // infinite when the mean size is 0
    std::uint8_t confidence;
};

// The statistics of a history, when it qualifies as a beacon series.
std::optional<BeaconStats> evaluate_beacon(const BeaconHistory& history);

// With `raised` (the behavioural alerts' deduplication), none where it would drop the alert.
std::optional<DetectorHit> detect_beacon(BeaconHistories& histories, const PacketFields& packet, Instant now,
                                         const AlertDeduplicator* raised = nullptr);

}  // namespace corvantide::capture::detectors
