/*
 * Counts SYN or UDP packets per source, destination and destination port, and raises a hit once
 * the count in the window reaches the threshold for that kind. detect_flood picks the kind and
 * threshold, and FloodTracker::record keeps the lists and builds a report. The tracker goes on
 * reporting while the count stays high, so the optional deduplicator is asked before the hit is
 * built.
 */
#include "capture/detectors/flood_detector.hpp"

#include <fmt/format.h>

#include "capture/detectors/text_util.hpp"

namespace corvantide::capture::detectors {

std::optional<FloodReport> FloodTracker::record(const FloodPacket& packet, std::size_t threshold, Instant now) {
    // The source port is left out of the key, so a source that changes ports still fills one list;
    // the port is stored as the observation instead.
    const Key key{packet.src_v4, packet.dst_v4, packet.dst_port, packet.udp};
    const std::size_t count = packets_.update(key, now, [&](Packets& list) {
        record_observation(list, packet.src_port, now, kFloodWindow, kFloodBound);
        return list.size();
    });
    // The packet just recorded is included, so the 200th SYN or the 500th datagram in the window
    // already reports.
    if (count < threshold) return std::nullopt;
    return FloodReport{
        std::string(packet.src_ip),
        std::string(packet.dst_ip),
        count,
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kFloodWindow).count()),
        packet.dst_port,
        packet.udp};
}

std::optional<DetectorHit> detect_flood(FloodTracker& tracker, const PacketFields& packet, bool syn, Instant now,
                                        const AlertDeduplicator* raised) {
    // The SYN flag takes precedence over the protocol text; other packets leave before they touch
    // the tracker.
    const bool udp = !syn && packet.protocol == "UDP";
    if (!syn && !udp) return std::nullopt;
    const FloodPacket seen{.udp = udp,
                           .src_v4 = packet.src_v4,
                           .dst_v4 = packet.dst_v4,
                           .src_ip = packet.src_ip,
                           .dst_ip = packet.dst_ip,
                           .src_port = packet.src_port,
                           .dst_port = packet.dst_port};
    const std::optional<FloodReport> report = tracker.record(seen, udp ? kUdpFloodThreshold : kSynFloodThreshold, now);
    if (!report) return std::nullopt;

    const std::string_view kind = report->udp ? "UDP" : "SYN";
    // Every packet of a flood passes the threshold; one alert in the deduplication window is
    // raised, and a dropped one leaves nothing to do.
    std::string dedupe_key = scratch_joined_key(std::string_view("flood"), kind, std::string_view(report->src_ip),
                                                std::string_view(report->dst_ip),
                                                static_cast<std::uint64_t>(report->dst_port));
    // Must test the same key that the hit carries, so the key is moved into the hit only
    // afterwards.
    if (raised != nullptr && raised->drops(dedupe_key, now)) return std::nullopt;
    DetectorHit hit;
    hit.dedupe_key = std::move(dedupe_key);
    hit.category = models::ThreatCategory::Flood;
    hit.severity = models::Severity::Critical;
    hit.message = fmt::format("{} flood suspect: {} packets to {}:{} in {}s", kind, report->packet_count,
                              report->dst_ip, report->dst_port, report->window_secs);
    // The indicator is the sending address, not the target under load.
    hit.indicator = report->src_ip;
    hit.src_ip = report->src_ip;
    hit.dst_ip = report->dst_ip;
    hit.dst_port = report->dst_port;
    hit.protocol = std::string(packet.protocol);
    hit.process_name = std::string(packet.process_name);
    hit.pid = packet.pid;
    hit.bytes = packet.bytes;
    return hit;
}

}  // namespace corvantide::capture::detectors
