#pragma once

// What every behavioural detector reads from one packet and what it hands back when it fires.
// Detectors never read a clock: the caller passes the packet's monotonic instant.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "models/enums.hpp"

namespace corvantide::capture::detectors {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// now - then, counted as zero when `then` lies after `now`.
inline Duration age(Instant now, Instant then) { return now > then ? now - then : Duration::zero(); }

// The direction code of the packet's classification.
enum class DirectionCode : std::uint8_t { Outbound = 0, Inbound = 1, Neither = 2 };

// From the classification's numeric code; anything but 0 and 1 is neither.
inline DirectionCode direction_code(std::uint8_t code) {
    return code == 0 ? DirectionCode::Outbound : code == 1 ? DirectionCode::Inbound : DirectionCode::Neither;
}

// The parsed fields of one TCP or UDP packet, as per-packet analysis has them. Views only: the
// detectors copy what they keep. Only IPv4 packets reach the detectors; the addresses come both
// as texts (for alerts) and as numbers in host order (for the detectors' memory, so that no
// per-packet key needs the text formatted or hashed). Both forms must name the same addresses.
struct PacketFields {
    std::string_view src_ip;
    std::string_view dst_ip;
    std::uint32_t src_v4 = 0;
    std::uint32_t dst_v4 = 0;
    std::uint32_t remote_v4 = 0;  // src_v4 for inbound packets, dst_v4 otherwise
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::string_view remote_ip;  // the source for inbound packets, the destination otherwise
    std::uint16_t remote_port = 0;
    DirectionCode direction = DirectionCode::Neither;
    std::string_view protocol;      // "TCP" or "UDP"
    std::string_view process_name;  // "unknown" when unresolved
    std::uint32_t pid = 0;
    std::uint64_t bytes = 0;  // the analysis' byte count of the packet
    std::span<const std::uint8_t> payload;
};

// One finding, carrying exactly what behavioural alert raising takes.
struct DetectorHit {
    std::string dedupe_key;
    models::ThreatCategory category = models::ThreatCategory::Unknown;
    models::Severity severity = models::Severity::Medium;
    std::string message;
    std::string indicator;
    std::string src_ip;
    std::string dst_ip;
    std::uint16_t dst_port = 0;
    std::string protocol;
    std::string process_name;
    std::uint32_t pid = 0;
    std::uint64_t bytes = 0;
    std::optional<std::uint8_t> abuseipdb_score;
    // The caller fills `abuseipdb_score` from the AbuseIPDB client's cache for `src_ip`, starting a
    // background lookup when nothing is cached (inbound scans and closed-port probes).
    bool wants_abuseipdb_score = false;
    // The caller records `src_ip` as a prober in the indicator store, whether or not the alert
    // survives deduplication.
    bool record_probe = false;
    // Deduplication would drop the alert: only the key and what the caller does whatever its fate
    // (the AbuseIPDB score, the prober) are filled; the texts are not written.
    bool duplicate = false;

    friend bool operator==(const DetectorHit&, const DetectorHit&) = default;
};

// A hit about traffic toward the packet's remote end: its addresses, port, protocol, process and size.
inline DetectorHit hit_toward_remote(const PacketFields& packet) {
    DetectorHit hit;
    hit.indicator = std::string(packet.remote_ip);
    hit.src_ip = std::string(packet.src_ip);
    hit.dst_ip = std::string(packet.remote_ip);
    hit.dst_port = packet.remote_port;
    hit.protocol = std::string(packet.protocol);
    hit.process_name = std::string(packet.process_name);
    hit.pid = packet.pid;
    hit.bytes = packet.bytes;
    return hit;
}

}  // namespace corvantide::capture::detectors
