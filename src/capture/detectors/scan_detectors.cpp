/*
 * Detects one source reaching many ports, one source trying closed local ports, and one process
 * contacting many internal hosts on the same port. Each detector records the packet in the sliding
 * window of its key, counts the different values there, and returns a hit when the count reaches
 * the threshold. The port detectors can ask the deduplicator first and then return a short
 * duplicate hit, which spares them building the port list and message. The lateral detector makes
 * no such check and returns a full hit each time.
 */
#include "capture/detectors/scan_detectors.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "capture/detectors/net_address.hpp"
#include "capture/detectors/text_util.hpp"

namespace corvantide::capture::detectors {

using models::Severity;
using models::ThreatCategory;

// Codes other than inbound and outbound become Unknown; detect_port_scan still counts those
// packets and gives them the "unknown" key and the "?" label.
ScanDirection scan_direction(DirectionCode code) {
    switch (code) {
        case DirectionCode::Inbound: return ScanDirection::Inbound;
        case DirectionCode::Outbound: return ScanDirection::Outbound;
        default: return ScanDirection::Unknown;
    }
}

std::string_view scan_direction_label(ScanDirection direction) {
    switch (direction) {
        case ScanDirection::Inbound: return "ENTRANT (attaquant→nous)";
        case ScanDirection::Outbound: return "SORTANT (nous→externe)";
        default: return "?";
    }
}

std::string_view scan_direction_key_name(ScanDirection direction) {
    switch (direction) {
        case ScanDirection::Inbound: return "inbound";
        case ScanDirection::Outbound: return "outbound";
        default: return "unknown";
    }
}

std::size_t LateralKeyHash::operator()(const LateralKey& k) const noexcept {
    return std::hash<std::string>{}(k.process) ^ core::mix_bits(k.port);
}

namespace {

// Fills what the detectors' full hits share. Category, severity, message, dedupe_key, indicator
// and dst_port are left for each detector to set.
DetectorHit base_hit(const PacketFields& packet) {
    DetectorHit hit;
    hit.src_ip = std::string(packet.src_ip);
    hit.dst_ip = std::string(packet.remote_ip);
    hit.protocol = "TCP";
    hit.process_name = std::string(packet.process_name);
    hit.pid = packet.pid;
    hit.bytes = packet.bytes;
    return hit;
}

// "{kind}|{source}", then "|{suffix}" when there is one.
std::string dedupe_key_of(std::string_view kind, std::string_view source, std::string_view suffix = {}) {
    std::string key;
    // The extra 2 is room for both separators, so the appends need no second allocation.
    key.reserve(kind.size() + source.size() + suffix.size() + 2);
    key.append(kind).append("|").append(source);
    if (!suffix.empty()) key.append("|").append(suffix);
    return key;
}

// The hit of an alert that deduplication would drop: what the caller does whatever the alert's fate.
DetectorHit duplicate_hit(const PacketFields& packet, std::string key, bool wants_score, bool record_probe) {
    DetectorHit hit;
    hit.dedupe_key = std::move(key);
    hit.src_ip = std::string(packet.src_ip);
    hit.wants_abuseipdb_score = wants_score;
    hit.record_probe = record_probe;
    hit.duplicate = true;
    return hit;
}

}  // namespace

std::optional<DetectorHit> detect_port_scan(PortScanTracker& tracker, const PacketFields& packet, Instant now,
                                            const AlertDeduplicator* raised) {
    const ScanDirection direction = scan_direction(packet.direction);
    // The port that was tried is the local one for an inbound packet and the remote one otherwise.
    const std::uint16_t port = packet.direction == DirectionCode::Inbound ? packet.dst_port : packet.remote_port;

    // The list of ports is built only for an alert that is raised; counting them needs no list.
    std::vector<std::uint16_t> ports;
    std::string key;
    bool duplicate = false;
    // Recording, counting and listing happen in one callback, so the count and the listed ports
    // describe the same window. The key, the duplicate flag and the ports come out through the
    // captured variables, which are filled only at or above the threshold.
    const std::size_t distinct = tracker.recent_syns.update(packet.src_v4, now, [&](PortWindow& list) {
        list.record(port, now, kPortScanWindow, kPortScanBound);
        const std::size_t n = list.distinct();
        if (n >= tracker.threshold) {
            key = dedupe_key_of("port_scan", packet.src_ip, scan_direction_key_name(direction));
            // The key must be built before this test, since the deduplicator is asked about that
            // very key. Without a deduplicator nothing is a duplicate.
            duplicate = raised != nullptr && raised->drops(key, now);
            if (!duplicate) ports = list.ascending(kPortScanListedPorts);
        }
        return n;
    });
    if (distinct < tracker.threshold) return std::nullopt;
    if (duplicate) return duplicate_hit(packet, std::move(key), direction == ScanDirection::Inbound, false);

    std::string port_text;
    if (ports.size() <= kPortTextShown) {
        port_text = fmt::format("{}", fmt::join(ports, ","));
    } else {
        // With 14 ports listed, the first 10 are shown, followed by "(+4)". This branch runs only
        // with more than 10, so the end iterator stays within the vector.
        port_text = fmt::format("{}…(+{})", fmt::join(ports.begin(), ports.begin() + kPortTextShown, ","),
                                ports.size() - kPortTextShown);
    }

    DetectorHit hit = base_hit(packet);
    hit.dedupe_key = std::move(key);
    hit.category = ThreatCategory::PortScan;
    hit.severity = direction == ScanDirection::Inbound ? Severity::High : Severity::Medium;
    hit.message = fmt::format("Port scan {}: {} ports en {}s [{}]", scan_direction_label(direction), distinct,
                              std::chrono::duration_cast<std::chrono::seconds>(kPortScanWindow).count(), port_text);
    hit.indicator = std::string(packet.src_ip);
    hit.dst_port = port;
    // An abuse score is asked for only when the source is the remote side, which is the inbound
    // case.
    hit.wants_abuseipdb_score = direction == ScanDirection::Inbound;
    return hit;
}

std::optional<DetectorHit> detect_closed_port_probe(ProbeTracker& tracker, const PacketFields& packet,
                                                    bool destination_port_open, Instant now,
                                                    const AlertDeduplicator* raised) {
    // A SYN to an open port leaves before the tracker is touched, so it neither counts towards the
    // threshold nor prunes the source's window.
    if (destination_port_open) return std::nullopt;
    std::vector<std::uint16_t> ports;
    std::string key;
    bool duplicate = false;
    const std::size_t distinct = tracker.recent_probes.update(packet.src_v4, now, [&](PortWindow& list) {
        list.record(packet.dst_port, now, kProbeWindow, kProbeBound);
        const std::size_t n = list.distinct();
        if (n >= tracker.threshold) {
            key = dedupe_key_of("closed_port_probe", packet.src_ip);
            duplicate = raised != nullptr && raised->drops(key, now);
            // Only the ports to be shown are fetched, so this list stops at 10 and can't tell how
            // many there were; the text below takes the total from `distinct`.
            if (!duplicate) ports = list.ascending(kPortTextShown);
        }
        return n;
    });
    if (distinct < tracker.threshold) return std::nullopt;
    // A duplicate still asks for the score and for the probe to be recorded, just as the full hit
    // does.
    if (duplicate) return duplicate_hit(packet, std::move(key), true, true);

    std::string port_text;
    if (distinct <= kPortTextShown) {
        port_text = fmt::format("{}", fmt::join(ports, ", "));
    } else {
        // With 13 different ports the list holds exactly 10, and the suffix is "(+3)".
        port_text = fmt::format("{}, …(+{})", fmt::join(ports.begin(), ports.begin() + kPortTextShown, ", "),
                                distinct - kPortTextShown);
    }

    DetectorHit hit = base_hit(packet);
    hit.dedupe_key = std::move(key);
    hit.category = ThreatCategory::ClosedPortProbe;
    hit.severity = Severity::Medium;
    hit.message = fmt::format("Probe furtif ENTRANT : {} ports fermés testés en {}s [{}]", distinct,
                              std::chrono::duration_cast<std::chrono::seconds>(kProbeWindow).count(), port_text);
    hit.indicator = std::string(packet.src_ip);
    hit.dst_port = packet.dst_port;
    hit.wants_abuseipdb_score = true;
    hit.record_probe = true;
    return hit;
}

std::optional<DetectorHit> detect_lateral_movement(LateralContacts& tracker, const PacketFields& packet, Instant now) {
    if (std::find(LATERAL_PORTS.begin(), LATERAL_PORTS.end(), packet.remote_port) == LATERAL_PORTS.end()) {
        return std::nullopt;
    }
    if (!is_internal_address(packet.remote_ip)) return std::nullopt;

    // The key is rebuilt in place for every SYN, so its text keeps its storage.
    thread_local LateralKey key;
    // Packets without a process name share one key per port, so their hosts are counted together.
    key.process.assign(packet.process_name.empty() ? std::string_view("unknown") : packet.process_name);
    // Folds ASCII letters only, so spellings that differ in case share one window. The message and
    // dedupe_key use this folded name, while hit.process_name keeps the packet's spelling.
    for (char& c : key.process) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    key.port = packet.remote_port;
    const std::size_t hosts = tracker.contacts.update(key, now, [&](ObservationWindow<std::string, 4>& list) {
        record_observation(list, std::string(packet.remote_ip), now, kLateralWindow, kLateralBound);
        // Reused between calls to keep its storage. The views point into the strings of this key's
        // list, so they may be read only inside this callback; the next call clears them before
        // adding its own.
        thread_local std::vector<std::string_view> distinct;
        distinct.clear();
        for (std::size_t i = 0; i < list.size(); ++i) distinct.push_back(list[i].value);
        std::sort(distinct.begin(), distinct.end());
        // std::unique drops only adjacent repeats, hence the sort. Three contacts with hosts A, B
        // and A sort to A, A, B and count as 2. The leftover tail needs no erasing because only
        // the distance is used.
        return static_cast<std::size_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
    });
    const std::string& process_key = key.process;
    // Every SYN that finds five or more hosts in the window passes this test, including one to a
    // host already counted; such hits carry the same dedupe_key.
    if (hosts < kLateralHostThreshold) return std::nullopt;

    DetectorHit hit = base_hit(packet);
    hit.dedupe_key = fmt::format("lateral|{}|{}", process_key, packet.remote_port);
    hit.category = ThreatCategory::LateralMovement;
    hit.severity = Severity::High;
    hit.message = fmt::format("Lateral movement suspect: {} contacted {} internal hosts on port {} in {}s", process_key,
                              hosts, packet.remote_port,
                              std::chrono::duration_cast<std::chrono::seconds>(kLateralWindow).count());
    // The indicator here is the host just contacted, whereas the port detectors name the packet's
    // source.
    hit.indicator = std::string(packet.remote_ip);
    hit.dst_port = packet.remote_port;
    return hit;
}

}  // namespace corvantide::capture::detectors
