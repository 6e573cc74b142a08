#include "capture/detectors/cryptomining_detector.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "capture/detectors/text_util.hpp"

namespace corvantide::capture::detectors {

std::optional<std::string_view> find_mining_keyword(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return std::nullopt;
    // Lossy UTF-8 decoding keeps every ASCII byte as it is, so searching the raw bytes finds
    // exactly the ASCII keywords the decoded text holds.
    const std::string lowered = ascii_lower(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    for (std::string_view keyword : MINING_KEYWORDS) {
        if (lowered.find(keyword) != std::string::npos) return keyword;
    }
    return std::nullopt;
}

std::optional<DetectorHit> detect_cryptomining(MiningHits& hits, const PacketFields& packet, Instant now) {
    const std::optional<std::string_view> keyword = find_mining_keyword(packet.payload);
    const bool mining_port =
        std::find(MINING_PORTS.begin(), MINING_PORTS.end(), packet.remote_port) != MINING_PORTS.end();
    if (!keyword && !mining_port) return std::nullopt;

    const std::string key = fmt::format("{}|{}|{}", ascii_lower(packet.process_name), packet.remote_ip, packet.remote_port);
    const std::size_t count = hits.hits.update(key, now, [&](std::vector<Instant>& times) {
        std::erase_if(times, [&](Instant t) { return age(now, t) > MINING_WINDOW; });
        times.push_back(now);
        return times.size();
    });

    std::string evidence;
    if (keyword) {
        evidence = fmt::format("payload:{}", *keyword);
    } else {
        if (count < MINING_PORT_HITS) return std::nullopt;
        evidence = fmt::format("port:{}", packet.remote_port);
    }

    DetectorHit hit = hit_toward_remote(packet);
    hit.dedupe_key = fmt::format("cryptominer|{}|{}|{}", packet.process_name, packet.remote_ip, packet.remote_port);
    hit.category = models::ThreatCategory::Cryptomining;
    hit.severity = models::Severity::High;
    hit.message = fmt::format("Cryptomining suspect: {} -> {}:{} ({})", packet.process_name, packet.remote_ip,
                              packet.remote_port, evidence);
    return hit;
}

}  // namespace corvantide::capture::detectors
