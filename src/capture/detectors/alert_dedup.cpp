#include "capture/detectors/alert_dedup.hpp"

namespace corvantide::capture::detectors {

bool AlertDeduplicator::recent(const std::optional<Instant>& last, Instant now) const {
    return last && (*last > now || std::chrono::duration_cast<std::chrono::seconds>(now - *last) <
                                       std::chrono::duration_cast<std::chrono::seconds>(window_));
}

bool AlertDeduplicator::drops(const std::string& key, Instant now) const {
    bool dropped = false;
    last_.read(key, [&](const std::optional<Instant>& last) { dropped = recent(last, now); });
    return dropped;
}

bool AlertDeduplicator::admit(const std::string& key, Instant now) {
    if (drops(key, now)) return false;
    // Decided again under the entry's write lock: capture workers that raise the same key at once
    // let one of them through.
    bool admitted = false;
    last_.update(key, now, [&](std::optional<Instant>& last) {
        if (recent(last, now)) return;
        last = now;
        admitted = true;
    });
    return admitted;
}

}  // namespace corvantide::capture::detectors
