#pragma once

// SYN and UDP floods: one remote source hammering one local address and port with connection
// openings (200 SYNs) or datagrams (500) within 10 s. Signals: inbound SYN-only TCP packets and
// inbound UDP datagrams.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/detectors/bounded_map.hpp"
#include "capture/detectors/detector_types.hpp"
#include "capture/detectors/sliding_window.hpp"

namespace corvantide::capture::detectors {

inline constexpr Duration FLOOD_WINDOW = std::chrono::seconds(10);
inline constexpr std::size_t FLOOD_BOUND = 2048;
inline constexpr std::size_t SYN_FLOOD_THRESHOLD = 200;
inline constexpr std::size_t UDP_FLOOD_THRESHOLD = 500;

struct FloodReport {
    std::string src_ip;
    std::string dst_ip;
    std::size_t packet_count;
    std::uint64_t window_secs;
    std::uint16_t dst_port;
    bool udp;
};

class FloodTracker {
public:
    std::optional<FloodReport> record(bool udp, std::string_view src_ip, std::string_view dst_ip,
                                      std::uint16_t dst_port, std::uint16_t src_port, std::size_t threshold,
                                      Instant now);
    std::size_t evict_idle(Instant now) { return packets_.evict_idle(now); }
    std::size_t size() const { return packets_.size(); }

private:
    struct Packets {
        ObservationList<std::uint16_t> list;
        // Every instant so far came no earlier than the one before it, so the expired
        // observations are a prefix of the list and pruning need not scan it whole.
        bool in_order = true;
    };
    BoundedMap<Packets> packets_{FLOOD_WINDOW};
};

// `syn`: the packet is SYN-only TCP. Uses the packet's own source, destination and ports.
std::optional<DetectorHit> detect_flood(FloodTracker& tracker, const PacketFields& packet, bool syn, Instant now);

}  // namespace corvantide::capture::detectors
