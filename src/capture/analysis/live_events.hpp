#pragma once

// The payloads of the two live events that detection publishes, in their wire key order, and
// their wrapping as a `WsEvent`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "models/ws_event.hpp"

namespace corvantide::capture::analysis {

struct ThreatDetectedPayload {
    std::string process;
    std::string command_line;
    std::uint32_t pid = 0;
    std::string src_ip;
    std::string dst_ip;
    std::uint16_t dst_port = 0;
    std::string protocol;
    std::string category;
    std::string severity;
    std::optional<std::string> threat_name;
    std::optional<std::string> source;
    std::uint8_t confidence = 0;
    std::optional<std::string> actor;
    std::optional<std::string> matched_cidr;
    std::optional<std::string> country_code;
    std::optional<std::uint32_t> asn;
    std::optional<std::string> asn_org;
    bool trusted_vendor = false;
    bool baseline_known = false;
    std::optional<std::int64_t> baseline_age_days;
    float baseline_freshness = 0.0F;
    std::uint8_t anomaly_score = 0;
    std::optional<std::uint8_t> abuseipdb_score;
    bool is_vpn = false;
    std::optional<std::string> vpn_provider;
    std::optional<std::string> vpn_source;
    std::chrono::system_clock::time_point timestamp;

    friend bool operator==(const ThreatDetectedPayload&, const ThreatDetectedPayload&) = default;
};

struct NewConnectionPayload {
    std::string process;
    std::string command_line;
    std::string src_ip;
    std::string dst_ip;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::string protocol = "TCP";
    std::string direction;  // "outbound", "inbound" or "unknown"
    std::optional<std::string> country_code;
    std::optional<std::string> city;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_recv = 0;
    bool is_vpn = false;
    std::optional<std::string> vpn_provider;
    std::chrono::system_clock::time_point timestamp;

    friend bool operator==(const NewConnectionPayload&, const NewConnectionPayload&) = default;
};

// The live-feed variants of the two payloads.
models::WsEvent to_ws_event(const ThreatDetectedPayload& payload);
models::WsEvent to_ws_event(const NewConnectionPayload& payload);

}  // namespace corvantide::capture::analysis
