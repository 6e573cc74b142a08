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

#include "capture/detectors/alert_dedup.hpp"
#include "capture/detectors/bounded_map.hpp"
#include "capture/detectors/detector_types.hpp"
#include "capture/detectors/sliding_window.hpp"

namespace corvantide::capture::detectors {

inline constexpr Duration kFloodWindow = std::chrono::seconds(10);
inline constexpr std::size_t kFloodBound = 2048;
inline constexpr std::size_t kSynFloodThreshold = 200;
inline constexpr std::size_t kUdpFloodThreshold = 500;

struct FloodReport {
    std::string src_ip;
    std::string dst_ip;
    std::size_t packet_count;
    std::uint64_t window_secs;
    std::uint16_t dst_port;
    bool udp;
};

// One packet as the tracker records it; the addresses as numbers (the key) and as texts (the report).
struct FloodPacket {
    bool udp = false;  // kind UDP, else SYN
    std::uint32_t src_v4 = 0;
    std::uint32_t dst_v4 = 0;
    std::string_view src_ip{};
    std::string_view dst_ip{};
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
};

class FloodTracker {
public:
    std::optional<FloodReport> record(const FloodPacket& packet, std::size_t threshold, Instant now);
    std::size_t evict_idle(Instant now) { return packets_.evict_idle(now); }
    std::size_t size() const { return packets_.size(); }

private:
    // Kind, source, destination and destination port: one list per combination.
    struct Key {
        std::uint32_t src;
        std::uint32_t dst;
        std::uint16_t port;
        bool udp;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        using is_avalanching = void;  // mixed already
        std::size_t operator()(const Key& k) const noexcept {
            return core::mix_bits((std::uint64_t{k.src} << 32 | k.dst) ^
                                  ((std::uint64_t{k.port} << 1 | (k.udp ? 1U : 0U)) * 0x9E3779B97F4A7C15ULL));
        }
    };
    // Most keys see a packet or two (replies to ephemeral ports): those fit in the map entry, and
    // a 16-bit length holds the bound.
    using Packets = ObservationWindow<std::uint16_t, 2, std::uint16_t>;
    static_assert(kFloodBound <= Packets::kMaxCapacity);
    using Map = BoundedMap<Packets, Key, KeyHash>;
    Map packets_{kFloodWindow};

public:
    // A spoofed flood makes every packet a new key, and each costs this many bytes of the table.
    static constexpr std::size_t kMapEntryBytes = Map::kEntryBytes;
};

// `syn`: the packet is SYN-only TCP. Uses the packet's own source, destination and ports. With
// `raised` (the behavioural alerts' deduplication), none where it would drop the alert.
std::optional<DetectorHit> detect_flood(FloodTracker& tracker, const PacketFields& packet, bool syn, Instant now,
                                        const AlertDeduplicator* raised = nullptr);

}  // namespace corvantide::capture::detectors
