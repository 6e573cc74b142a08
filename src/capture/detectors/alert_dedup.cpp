#include "capture/detectors/alert_dedup.hpp"

namespace corvantide::capture::detectors {

bool AlertDeduplicator::admit(const std::string& key, Instant now) {
    const auto recent = [&](const std::optional<Instant>& last) {
        return last && (*last > now || std::chrono::duration_cast<std::chrono::seconds>(now - *last) <
                                           std::chrono::duration_cast<std::chrono::seconds>(window_));
    };
    bool dropped = false;
    last_.read(key, [&](const std::optional<Instant>& last) { dropped = recent(last); });
    if (dropped) return false;
    // Decided again under the entry's write lock: capture workers that raise the same key at once
    // let one of them through.
    bool admitted = false;
    last_.update(key, now, [&](std::optional<Instant>& last) {
        if (recent(last)) return;
        last = now;
        admitted = true;
    });
    return admitted;
}

}  // namespace corvantide::capture::detectors
