#pragma once

// Large uploads: a local process pushing 50 MiB or more to one remote address within a 60 s
// tumbling window, once per window; a destination the process had never sent to before the
// window began raises the severity. Signals: sampled outbound packets with payload.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "capture/detectors/bounded_map.hpp"
#include "capture/detectors/detector_types.hpp"

namespace corvantide::capture::detectors {

inline constexpr Duration kExfilWindow = std::chrono::seconds(60);
inline constexpr std::uint64_t kExfilThresholdBytes = 52'428'800;  // 50 MiB
// How long a process's destinations are remembered after its last packet to them, and how many
// it keeps: beyond either, an address counts as new again.
inline constexpr Duration kSeenDestinationRetention = std::chrono::hours(24);
inline constexpr std::size_t kSeenDestinationsPerProcess = 16'384;

struct ExfilWindow {
    Instant start{};
    std::uint64_t bytes = 0;
    bool alerted = false;
};

struct SeenDestination {
    Instant first_seen;
    Instant last_seen;
};

struct ExfiltrationState {
    BoundedMap<std::unordered_map<std::string, SeenDestination>> seen_destinations{kSeenDestinationRetention};
    BoundedMap<std::optional<ExfilWindow>> exfil_windows{kExfilWindow};
};

std::optional<DetectorHit> detect_exfiltration(ExfiltrationState& state, const PacketFields& packet, Instant now);

}  // namespace corvantide::capture::detectors
