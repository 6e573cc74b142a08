#pragma once

// One application's network behaviour profile, carried inside its AppSignature: stored as compact
// JSON in `signatures.data`, received in sync replies, answered by the API as a JSON value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "models/enums.hpp"

namespace corvantide::models {

struct NetworkBehavior {
    std::vector<std::pair<std::uint16_t, float>> typical_ports;  // (port, weight)
    std::vector<std::pair<std::string, float>> typical_asns;     // (autonomous system as text, weight)
    double avg_bytes_per_session = 0;
    float upload_download_ratio = 0;
    float payload_entropy_avg = 0;
    float payload_entropy_std = 0;
    std::array<float, 24> active_hours{};
    BurstPattern burst_pattern = BurstPattern::Unknown;
    std::optional<std::uint32_t> beacon_interval_secs;
    float packet_size_mean = 0;
    float packet_size_std = 0;
    std::array<float, 10> packet_size_histogram{};
    std::string dominant_data_type;

    friend bool operator==(const NetworkBehavior&, const NetworkBehavior&) = default;
};

inline constexpr std::array<std::string_view, 13> kNetworkBehaviorFields{
    "typical_ports",        "typical_asns",        "avg_bytes_per_session", "upload_download_ratio",
    "payload_entropy_avg",  "payload_entropy_std", "active_hours",          "burst_pattern",
    "beacon_interval_secs", "packet_size_mean",    "packet_size_std",       "packet_size_histogram",
    "dominant_data_type",
};

// The field's position for an exact key, or 13 for any other key.
std::size_t network_behavior_field_index(std::string_view key) noexcept;

// Object form (keys in any order, other keys skipped) or array form of 13 elements.
core::Status read_value(json::Reader& r, NetworkBehavior& out);

// Compact text: the 13 members in field order.
void write_value(json::Writer& w, const NetworkBehavior& behavior);

// The generic value (keys sorted, floats widened to 64 bits, non-finite numbers null).
json::Value to_json_value(const NetworkBehavior& behavior);
// Adds it under the key "behavior".
void json_value_field_behavior(json::ObjectBuilder& object, const NetworkBehavior& behavior);

}  // namespace corvantide::models
