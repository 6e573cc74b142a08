#include "capture/detectors/flood_detector.hpp"

#include <fmt/format.h>


namespace corvantide::capture::detectors {

std::optional<FloodReport> FloodTracker::record(bool udp, std::uint32_t src_v4, std::uint32_t dst_v4,
                                                std::string_view src_ip, std::string_view dst_ip,
                                                std::uint16_t dst_port, std::uint16_t src_port,
                                                std::size_t threshold, Instant now) {
    const Key key{src_v4, dst_v4, dst_port, udp};
    const std::size_t count = packets_.update(key, now, [&](Packets& list) {
        record_observation(list, src_port, now, FLOOD_WINDOW, FLOOD_BOUND);
        return list.size();
    });
    if (count < threshold) return std::nullopt;
    return FloodReport{std::string(src_ip),
                       std::string(dst_ip),
                       count,
                       static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(FLOOD_WINDOW).count()),
                       dst_port,
                       udp};
}

std::optional<DetectorHit> detect_flood(FloodTracker& tracker, const PacketFields& packet, bool syn, Instant now) {
    std::optional<FloodReport> report;
    if (syn) {
        report = tracker.record(false, packet.src_v4, packet.dst_v4, packet.src_ip, packet.dst_ip, packet.dst_port,
                                packet.src_port, SYN_FLOOD_THRESHOLD, now);
    } else if (packet.protocol == "UDP") {
        report = tracker.record(true, packet.src_v4, packet.dst_v4, packet.src_ip, packet.dst_ip, packet.dst_port,
                                packet.src_port, UDP_FLOOD_THRESHOLD, now);
    } else {
        return std::nullopt;
    }
    if (!report) return std::nullopt;

    const std::string_view kind = report->udp ? "UDP" : "SYN";
    DetectorHit hit;
    hit.dedupe_key = fmt::format("flood|{}|{}|{}|{}", kind, report->src_ip, report->dst_ip, report->dst_port);
    hit.category = models::ThreatCategory::Flood;
    hit.severity = models::Severity::Critical;
    hit.message = fmt::format("{} flood suspect: {} packets to {}:{} in {}s", kind, report->packet_count,
                              report->dst_ip, report->dst_port, report->window_secs);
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
