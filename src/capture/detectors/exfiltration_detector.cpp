/*
 * Runs each packet through two maps in a fixed order. The first remembers when the process first
 * sent to the address; the second adds up bytes per process and address and reports the moment the
 * window crosses the threshold. The first-seen time feeds the second step, where it decides
 * whether the destination is new and thus the severity. Both steps use the same now, which that
 * comparison depends on.
 */
#include "capture/detectors/exfiltration_detector.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "capture/detectors/text_util.hpp"

namespace corvantide::capture::detectors {

namespace {

// Drops expired entries first and, if that is not enough, those last used before the median time.
// With 16,385 distinct times 8,192 go and 8,193 stay; entries equal to the cutoff are kept.
void bound_destinations(std::unordered_map<std::string, SeenDestination>& seen, Instant now) {
    if (seen.size() <= kSeenDestinationsPerProcess) return;
    std::erase_if(seen,
                  [&](const auto& entry) { return age(now, entry.second.last_seen) > kSeenDestinationRetention; });
    if (seen.size() <= kSeenDestinationsPerProcess) return;
    std::vector<Instant> last;
    last.reserve(seen.size());
    for (const auto& [_, d] : seen) last.push_back(d.last_seen);
    auto middle = last.begin() + static_cast<std::ptrdiff_t>(last.size() / 2);
    std::nth_element(last.begin(), middle, last.end());
    const Instant cutoff = *middle;
    std::erase_if(seen, [&](const auto& entry) { return entry.second.last_seen < cutoff; });
}

}  // namespace

std::optional<DetectorHit> detect_exfiltration(ExfiltrationState& state, const PacketFields& packet, Instant now) {
    const std::string remote(packet.remote_ip);
    const Instant first_seen = state.seen_destinations.update(
        scratch_joined_key(packet.process_name), now, [&](std::unordered_map<std::string, SeenDestination>& seen) {
            auto [it, inserted] = seen.try_emplace(remote, SeenDestination{now, now});
            it->second.last_seen = now;
            // Copied before the bounding below, which may erase entries and leave the iterator
            // invalid.
            const Instant first = it->second.first_seen;
            if (inserted) bound_destinations(seen, now);
            return first;
        });

    struct Crossing {
        std::uint64_t total;
        bool new_destination;
    };
    const std::optional<Crossing> crossing = state.exfil_windows.update(
        scratch_joined_key(packet.process_name, packet.remote_ip), now,
        [&](std::optional<ExfilWindow>& slot) -> std::optional<Crossing> {
            // A window opens with a packet and restarts with the first one more than 60 s later.
            // For a first contact that opens it, first_seen equals start, hence the >= below.
            if (!slot || age(now, slot->start) > kExfilWindow) slot = ExfilWindow{now, 0, false};
            ExfilWindow& window = *slot;
            window.bytes += packet.bytes;
            // After the alert the bytes still add up, but the window stays silent until it is
            // replaced.
            if (window.bytes < kExfilThresholdBytes || window.alerted) return std::nullopt;
            window.alerted = true;
            // New when the address was first sent to inside this window.
            return Crossing{window.bytes, first_seen >= window.start};
        });
    if (!crossing) return std::nullopt;

    DetectorHit hit = hit_toward_remote(packet);
    hit.dedupe_key = fmt::format("exfil|{}|{}", packet.process_name, packet.remote_ip);
    hit.category = models::ThreatCategory::Exfiltration;
    hit.severity = crossing->new_destination ? models::Severity::High : models::Severity::Medium;
    // Decimal megabytes, rounded down: the 52,428,800-byte threshold shows as 52.
    hit.message = fmt::format("Exfiltration suspectée: {} MB en {}s vers {} (nouvelle dst: {})",
                              crossing->total / 1'000'000,
                              std::chrono::duration_cast<std::chrono::seconds>(kExfilWindow).count(), packet.remote_ip,
                              crossing->new_destination ? "true" : "false");
    return hit;
}

}  // namespace corvantide::capture::detectors
