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

inline constexpr std::uint16_t BEACON_EXCLUDED_PORT = 123;
inline constexpr std::size_t BEACON_OBSERVATIONS_KEPT = 20;
inline constexpr std::size_t BEACON_OBSERVATIONS_NEEDED = 5;
inline constexpr double BEACON_MIN_MEAN_SECS = 10.0;
inline constexpr double BEACON_MAX_MEAN_SECS = 600.0;
inline constexpr double BEACON_MAX_JITTER = 0.3;
inline constexpr double BEACON_INTERVAL_WEIGHT = 50.0;
inline constexpr double BEACON_SIZE_WEIGHT = 35.0;
inline constexpr double BEACON_MAX_SIZE_SPREAD = 0.15;
inline constexpr double BEACON_OBSERVATION_WEIGHT = 15.0;
inline constexpr std::uint8_t BEACON_CRITICAL_CONFIDENCE = 85;
inline constexpr std::uint8_t BEACON_HIGH_CONFIDENCE = 70;
// Histories are kept by count, not age; one untouched for an hour can no longer hold a
// qualifying series (an interval that long breaks the jitter bound at any admissible mean), so
// dropping it loses nothing but memory.
inline constexpr Duration BEACON_HISTORY_IDLE = std::chrono::hours(1);

// Each observation's size with its instant, oldest first. A spoofed flood brings a new key with
// nearly every packet: the ring keeps one more than the kept observations (a new one goes in
// before the oldest leaves) inside the entry, where two deques took four allocations a key.
struct BeaconHistory {
    ObservationRing<std::uint64_t, 32> observations;
    static_assert(BEACON_OBSERVATIONS_KEPT < 32);
};

struct BeaconHistories {
    BoundedMap<BeaconHistory> histories{BEACON_HISTORY_IDLE};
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
