#include "capture/detectors/alert_dedup.hpp"

namespace corvantide::capture::detectors {

bool AlertDeduplicator::admit(const std::string& key, Instant now) {
    bool recent = false;
    last_.read(key, [&](Instant last) {
        recent = last > now || std::chrono::duration_cast<std::chrono::seconds>(now - last) <
                                   std::chrono::duration_cast<std::chrono::seconds>(window_);
    });
    if (recent) return false;
    last_.update(key, now, [&](Instant& last) { last = now; });
    return true;
}

}  // namespace corvantide::capture::detectors
