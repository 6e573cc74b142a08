#pragma once

// One application's behaviour signature: its identity, its NetworkBehavior, how many samples it
// rests on, how confident and how risky it is judged, its classification and its two times.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "models/enums.hpp"
#include "models/network_behavior.hpp"

namespace corvantide::models {

struct AppSignature {
    std::string app_hash;
    std::string app_name;
    std::string app_version;
    std::string os;
    NetworkBehavior behavior;
    std::uint32_t sample_count = 0;
    float confidence = 0;
    float risk_score = 0;
    AppClassification classification = AppClassification::Unknown;
    core::SysNanos created_at{};
    core::SysNanos updated_at{};

    friend bool operator==(const AppSignature&, const AppSignature&) = default;
};

inline constexpr std::array<std::string_view, 11> kAppSignatureFields{
    "app_hash",   "app_name",   "app_version",    "os",         "behavior",   "sample_count",
    "confidence", "risk_score", "classification", "created_at", "updated_at",
};

// One record: object form with all eleven keys (others skipped) or array form of eleven values.
core::Status read_value(json::Reader& r, AppSignature& out);
// A stored `signatures.data` text: exactly one record, then only whitespace.
core::Result<AppSignature> read_app_signature(std::string_view text);
// One JSON array of records; the first bad element rejects the whole list.
core::Status read_app_signature_list(json::Reader& r, std::vector<AppSignature>& out);

// Compact text, the eleven members in field order.
void write_value(json::Writer& w, const AppSignature& signature);
std::string serialize(const AppSignature& signature);

// The API's value: keys sorted, the two 32-bit reals widened, non-finite ones null.
json::Value to_json_value(const AppSignature& signature);

}  // namespace corvantide::models
