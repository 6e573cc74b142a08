/*
 * Reduces application signatures to the flat profiles that a sync request carries, leaving out
 * those with too few samples. The cursor walks the caller's list one entry at a time, and
 * sync_profiles drains it into a vector.
 */
#include "models/sync_profile.hpp"

namespace corvantide::models {

// Applies no sample threshold; that check belongs to the cursor. Everything is copied, so the
// profile outlives the signature.
SyncProfile to_sync_profile(const AppSignature& s) {
    SyncProfile p;
    p.app_name = s.app_name;
    p.app_hash = s.app_hash;
    p.os = s.os;
    p.sample_count = s.sample_count;
    p.confidence = s.confidence;
    p.risk_score = s.risk_score;
    p.payload_entropy_avg = s.behavior.payload_entropy_avg;
    p.upload_download_ratio = s.behavior.upload_download_ratio;
    p.avg_bytes_per_session = s.behavior.avg_bytes_per_session;
    p.dominant_data_type = s.behavior.dominant_data_type;
    p.burst_pattern = std::string(to_text(s.behavior.burst_pattern));
    p.typical_ports.reserve(s.behavior.typical_ports.size());
    // Only the port of each pair is kept; the weight is dropped, though the order stays.
    for (const auto& [port, weight] : s.behavior.typical_ports) p.typical_ports.push_back(port);
    return p;
}

std::optional<SyncProfile> SyncProfileCursor::next() {
    while (pos_ < signatures_.size()) {
        // The position moves on before the test, so a rejected signature is not looked at again.
        // Sample counts 2, 5, 3 yield the second and third entries, then none on every further
        // call.
        const AppSignature& s = signatures_[pos_++];
        if (s.sample_count >= kSyncMinSamples) return to_sync_profile(s);
    }
    return std::nullopt;
}

std::vector<SyncProfile> sync_profiles(std::span<const AppSignature> signatures) {
    std::vector<SyncProfile> out;
    SyncProfileCursor cursor(signatures);
    while (auto p = cursor.next()) out.push_back(std::move(*p));
    return out;
}

}  // namespace corvantide::models
