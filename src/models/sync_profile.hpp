#pragma once

// The per-application profile that a sync request carries, made from a signature.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/app_signature.hpp"

namespace corvantide::models {

struct SyncProfile {
    std::string app_name;
    std::string app_hash;
    std::string os;
    std::uint32_t sample_count = 0;
    float confidence = 0;
    float risk_score = 0;
    float payload_entropy_avg = 0;
    float upload_download_ratio = 0;
    double avg_bytes_per_session = 0;
    std::string dominant_data_type;
    std::string burst_pattern;                 // the pattern's name
    std::vector<std::uint16_t> typical_ports;  // the ports of the signature's pairs, in order

    friend bool operator==(const SyncProfile&, const SyncProfile&) = default;
};

// Signatures resting on fewer samples than this are not shared.
inline constexpr std::uint32_t kSyncMinSamples = 3;

SyncProfile to_sync_profile(const AppSignature& signature);

// Steps along a list of signatures the caller copied out of the store.
class SyncProfileCursor {
public:
    explicit SyncProfileCursor(std::span<const AppSignature> signatures) : signatures_(signatures) {}
    // The next signature with enough samples as a profile, or none once the list is done.
    std::optional<SyncProfile> next();

private:
    std::span<const AppSignature> signatures_;
    std::size_t pos_ = 0;
};

// Every profile the cursor yields, in list order.
std::vector<SyncProfile> sync_profiles(std::span<const AppSignature> signatures);

}  // namespace corvantide::models
