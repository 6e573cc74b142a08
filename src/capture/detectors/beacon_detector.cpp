/*
 * Decides whether traffic to one remote endpoint keeps a timer's rhythm, and builds the hit when
 * it does. detect_beacon appends the packet to the history of its process, address and port, and
 * evaluate_beacon scores that history in the same callback, under the shard's write lock, so
 * workers on one key take turns. The deduplicator is asked but not renewed here; renewing is left
 * to the caller.
 */
#include "capture/detectors/beacon_detector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "capture/detectors/text_util.hpp"

namespace corvantide::capture::detectors {

std::optional<BeaconStats> evaluate_beacon(const BeaconHistory& history) {
    const auto& observations = history.observations;
    const std::size_t n = observations.size();
    if (n < kBeaconObservationsNeeded) return std::nullopt;

    // The intervals are taken twice from the times rather than stored, so evaluating costs no
    // allocation; each sum runs over them in the same order.
    const auto interval = [&](std::size_t i) {
        const auto earlier = observations[i - 1].at;
        const auto later = observations[i].at;
        // Times that stand still or run backwards count as 0, so a negative interval cannot cancel
        // a real one in the sum.
        return later > earlier ? std::chrono::duration<double>(later - earlier).count() : 0.0;
    };
    const double count = static_cast<double>(n - 1);
    double sum = 0.0;
    for (std::size_t i = 1; i < n; ++i) sum += interval(i);
    const double mean = sum / count;
    // With every interval 0, the division for the jitter would be 0/0.
    if (mean <= 0.0) return std::nullopt;
    double squares = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        const double v = interval(i);
        squares += (v - mean) * (v - mean);
    }
    // Population deviation over the mean, so the bound is relative: intervals of 50, 70, 50 and 70
    // s have mean 60, deviation 10 and jitter 0.167, which passes. A jitter of exactly 0.3 does
    // not, while means of exactly 10 and 600 s do.
    const double jitter = std::sqrt(squares / count) / mean;
    if (mean < kBeaconMinMeanSecs || mean > kBeaconMaxMeanSecs) return std::nullopt;
    if (jitter >= kBeaconMaxJitter) return std::nullopt;

    double mean_size = 0.0;
    // Stays infinite when every size is 0; the size score is then 0 and the series can still
    // qualify on its rhythm.
    double size_spread = std::numeric_limits<double>::infinity();
    {
        double size_sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) size_sum += static_cast<double>(observations[i].value);
        const double candidate = size_sum / static_cast<double>(n);
        if (candidate > 0.0) {
            mean_size = candidate;
            double size_squares = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double d = static_cast<double>(observations[i].value) - mean_size;
                size_squares += d * d;
            }
            size_spread = std::sqrt(size_squares / static_cast<double>(n)) / mean_size;
        }
    }

    const double interval_score = kBeaconIntervalWeight * (1.0 - std::min(jitter / kBeaconMaxJitter, 1.0));
    const double size_score = std::isfinite(size_spread)
                                  ? kBeaconSizeWeight * (1.0 - std::min(size_spread / kBeaconMaxSizeSpread, 1.0))
                                  : 0.0;
    // Grows from 0 at 5 observations to the full 15 points at 15. The 50, 70, 50, 70 s series with
    // equal sizes scores 22.2 + 35 + 0, rounded to 57.
    const double observation_score =
        kBeaconObservationWeight *
        std::min(std::max((static_cast<double>(n) - static_cast<double>(kBeaconObservationsNeeded)) / 10.0, 0.0), 1.0);
    const double total = std::round(interval_score + size_score + observation_score);
    const auto confidence = static_cast<std::uint8_t>(std::clamp(total, 0.0, 100.0));
    return BeaconStats{n, mean, jitter, mean_size, size_spread, confidence};
}

std::optional<DetectorHit> detect_beacon(BeaconHistories& histories, const PacketFields& packet, Instant now,
                                         const AlertDeduplicator* raised) {
    if (packet.remote_port == kBeaconExcludedPort) return std::nullopt;
    const std::string& key = scratch_joined_key(packet.process_name, packet.remote_ip,
                                                static_cast<std::uint64_t>(packet.remote_port));
    const std::optional<BeaconStats> stats = histories.histories.update(key, now, [&](BeaconHistory& history) {
        // Recorded before the deduplication is asked, so the history stays current while alerts
        // are being dropped.
        history.observations.push_back({packet.bytes, now});
        while (history.observations.size() > kBeaconObservationsKept) history.observations.pop_front();
        return evaluate_beacon(history);
    });
    if (!stats) return std::nullopt;
    // A regular flow passes for every packet once it has enough of them; the alert is raised once
    // in the deduplication window, and a dropped one leaves nothing to do.
    std::string dedupe_key = scratch_joined_key(std::string_view("beacon"), packet.process_name, packet.remote_ip);
    // This key leaves out the port that the history key holds: two beaconing ports on one address
    // share one alert per window.
    if (raised != nullptr && raised->drops(dedupe_key, now)) return std::nullopt;

    DetectorHit hit = hit_toward_remote(packet);
    hit.dedupe_key = std::move(dedupe_key);
    hit.category = models::ThreatCategory::BeaconC2;
    // Perfectly even intervals and sizes reach 85, so Critical, with just five observations; the
    // 57 of the uneven series gives Medium.
    hit.severity = stats->confidence >= kBeaconCriticalConfidence ? models::Severity::Critical
                   : stats->confidence >= kBeaconHighConfidence   ? models::Severity::High
                                                                  : models::Severity::Medium;
    hit.message = fmt::format("Beacon C2: intervalle {:.1f}s (jitter {}%, size~{}B±{}%, {} obs, conf {}%)",
                              stats->mean_interval, display_float(stats->jitter * 100.0),
                              display_float(stats->mean_size), display_float(stats->size_spread * 100.0),
                              stats->observations, stats->confidence);
    return hit;
}

}  // namespace corvantide::capture::detectors
