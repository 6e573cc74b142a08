#pragma once

// The deduplication of behavioural alerts: a key that passed less than 120 whole seconds ago is
// dropped; one that passes is renewed at once, before suppression is decided.

#include <chrono>
#include <optional>
#include <string>

#include "capture/detectors/bounded_map.hpp"
#include "capture/detectors/detector_types.hpp"

namespace corvantide::capture::detectors {

inline constexpr Duration kBehavioralDedupWindow = std::chrono::seconds(120);

class AlertDeduplicator {
public:
    explicit AlertDeduplicator(Duration window = kBehavioralDedupWindow) : window_(window), last_(window) {}

    // True when the key may raise now; the key is then renewed at `now`.
    bool admit(const std::string& key, Instant now);
    // True when `admit` would drop the key now; nothing changes. A detector asks before it writes
    // an alert's texts, which a dropped alert never shows.
    bool drops(const std::string& key, Instant now) const;

    std::size_t evict_idle(Instant now) { return last_.evict_idle(now); }
    std::size_t size() const { return last_.size(); }

private:
    bool recent(const std::optional<Instant>& last, Instant now) const;

    Duration window_;
    BoundedMap<std::optional<Instant>> last_;  // none only while an entry is being made
};

}  // namespace corvantide::capture::detectors
