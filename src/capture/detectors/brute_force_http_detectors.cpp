/*
 * Two independent detectors: one counts packets from a source address to a listed port, the other
 * reads web requests for suspicious text or a burst of writes. Each filters on the port first,
 * updates a keyed window under the shard's lock where it needs a count, and fills the hit after
 * the lock is released. Neither deduplicates: while a condition holds, further packets give
 * further hits, whose dedupe key lets the caller drop them.
 */
#include "capture/detectors/brute_force_http_detectors.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "capture/detectors/scan_detectors.hpp"
#include "capture/detectors/text_util.hpp"
#include "core/unicode_space.hpp"
#include "core/utf8.hpp"

namespace corvantide::capture::detectors {

using models::Severity;
using models::ThreatCategory;

// Part of the dedupe key as well as the message, so a suspicious path and a write burst toward one
// endpoint are deduplicated apart. A kind other than SuspiciousPath comes out as post_burst.
std::string_view http_anomaly_kind_name(HttpAnomalyKind kind) {
    return kind == HttpAnomalyKind::SuspiciousPath ? "suspicious_path" : "post_burst";
}

namespace {

// At most two words, held in place: this runs for every sampled web request.
struct TwoWords {
    std::array<std::string_view, 2> word;
    std::size_t count = 0;
    std::size_t size() const noexcept { return count; }
    void push_back(std::string_view w) noexcept { word[count++] = w; }
    std::string_view operator[](std::size_t i) const noexcept { return word[i]; }
};

// The first two whitespace-separated pieces of a valid UTF-8 line.
TwoWords first_two_words(std::string_view line) {
    TwoWords words;
    std::size_t pos = 0;
    // Holds npos while between words. For "GET  /a HTTP/1.1" the run of spaces yields no empty
    // word, and the loop ends with GET and /a before it reads the version.
    std::size_t start = std::string_view::npos;
    while (pos < line.size() && words.size() < 2) {
        const std::string_view rest = line.substr(pos);
        if (const std::size_t space = core::unicode_space_length(rest)) {
            if (start != std::string_view::npos) {
                words.push_back(line.substr(start, pos - start));
                start = std::string_view::npos;
            }
            pos += space;
            continue;
        }
        if (start == std::string_view::npos) start = pos;
        // Steps by whole characters, so the space test never starts inside a multi-byte one.
        pos += core::decode_utf8(rest).length;
    }
    if (words.size() < 2 && start != std::string_view::npos) words.push_back(line.substr(start));
    return words;
}

}  // namespace

HttpAnomaly build_http_anomaly(HttpAnomalyKind kind, std::string_view process, std::string_view remote_ip,
                               std::uint16_t remote_port, std::string_view method, std::string_view target) {
    std::size_t pos = 0;
    // Counts characters rather than bytes, so the cut falls between characters and the preview
    // stays valid UTF-8; a shorter target is kept whole.
    for (std::size_t n = 0; n < kHttpPreviewChars && pos < target.size(); ++n)
        pos += core::decode_utf8(target.substr(pos)).length;
    return HttpAnomaly{kind,        std::string(process), std::string(remote_ip),
                       remote_port, std::string(method),  std::string(target.substr(0, std::min(pos, target.size())))};
}

void retain_recent_instants(std::vector<Instant>& instants, Instant now) {
    std::erase_if(instants, [&](Instant t) { return age(now, t) > kHttpWriteWindow; });
}

std::optional<DetectorHit> detect_brute_force(BruteForceTracker& tracker, const PacketFields& packet, Instant now) {
    if (std::find(BRUTE_FORCE_PORTS.begin(), BRUTE_FORCE_PORTS.end(), packet.dst_port) == BRUTE_FORCE_PORTS.end()) {
        return std::nullopt;
    }
    // The port fills the low 16 bits and the address sits above them, so no two pairs share a key:
    // 0x0A000001 with port 22 gives 0x0A0000010016. Widening comes before the shift, which could
    // otherwise lose the address's high bits.
    const std::uint64_t key = std::uint64_t{packet.src_v4} << 16 | packet.dst_port;
    auto [count, sources] = tracker.attempts.update(key, now, [&](PortWindow& list) {
        list.record(packet.src_port, now, kBruteForceWindow, kBruteForceBound);
        return std::pair{list.size(), list.distinct()};
    });
    // The address is fixed by the key, so the second count is of source ports: with a threshold of
    // 10, ten packets need at least five different ports, and repeats on one connection alone do
    // not qualify.
    if (count < tracker.threshold || sources < tracker.threshold / 2) return std::nullopt;

    DetectorHit hit;
    hit.dedupe_key = fmt::format("bruteforce|{}|{}", packet.src_ip, packet.dst_port);
    hit.category = ThreatCategory::BruteForce;
    hit.severity = Severity::High;
    hit.message = fmt::format("Brute force suspect: {} attempts on port {} in {}s", count, packet.dst_port,
                              std::chrono::duration_cast<std::chrono::seconds>(kBruteForceWindow).count());
    hit.indicator = std::string(packet.src_ip);
    hit.src_ip = std::string(packet.src_ip);
    hit.dst_ip = std::string(packet.remote_ip);
    hit.dst_port = packet.dst_port;
    hit.protocol = "TCP";
    hit.process_name = std::string(packet.process_name);
    hit.pid = packet.pid;
    hit.bytes = packet.bytes;
    return hit;
}

std::optional<DetectorHit> detect_http_anomaly(HttpWriteTimes& tracker, const PacketFields& packet, Instant now) {
    if (std::find(kHttpWebPorts.begin(), kHttpWebPorts.end(), packet.remote_port) == kHttpWebPorts.end()) {
        return std::nullopt;
    }
    std::string_view text(reinterpret_cast<const char*>(packet.payload.data()), packet.payload.size());
    // The test covers the whole payload, not just its first line; splitting the words and cutting
    // the preview both decode on the strength of it.
    if (text.empty() || !core::is_valid_utf8(text)) return std::nullopt;

    std::string_view line = text.substr(0, text.find('\n'));
    if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto words = first_two_words(line);
    if (words.size() < 2) return std::nullopt;
    const std::string_view method = words[0];
    const std::string_view target = words[1];
    const bool write = method == "POST" || method == "PUT" || method == "PATCH";
    if (method != "GET" && !write) return std::nullopt;

    // Lowered into a buffer the thread reuses: this runs for every sampled web request.
    thread_local std::string lowered;
    // The whole payload is searched, headers and body included. Lowering just A to Z leaves
    // multi-byte characters intact, and a pattern must be in lower case to match.
    lowered.assign(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::optional<HttpAnomalyKind> kind;
    for (std::string_view pattern : SUSPICIOUS_HTTP_PATTERNS) {
        if (lowered.find(pattern) != std::string::npos) {
            kind = HttpAnomalyKind::SuspiciousPath;
            break;
        }
    }
    // A write already marked by its text is not counted toward a burst.
    if (!kind && write) {
        const std::string key = fmt::format("{}|{}|{}", ascii_lower(packet.process_name), packet.remote_ip,
                                            packet.remote_port);
        const std::size_t recent = tracker.times.update(key, now, [&](std::vector<Instant>& times) {
            // Pruned before the new time goes in, so the size is the number of writes inside the
            // window, this one included.
            retain_recent_instants(times, now);
            times.push_back(now);
            return times.size();
        });
        if (recent >= kHttpWriteBurst) kind = HttpAnomalyKind::PostBurst;
    }
    if (!kind) return std::nullopt;

    const HttpAnomaly anomaly = build_http_anomaly(*kind, packet.process_name, packet.remote_ip, packet.remote_port,
                                                   method, target);
    DetectorHit hit;
    hit.dedupe_key = fmt::format("http|{}|{}|{}|{}", http_anomaly_kind_name(anomaly.kind), anomaly.process,
                                 anomaly.remote_ip, anomaly.remote_port);
    hit.category = ThreatCategory::HttpAnomaly;
    hit.severity = Severity::High;
    // Uses the preview rather than the target, so a very long target cannot swell the message.
    hit.message = fmt::format("HTTP anomaly {}: {} {} to {}:{}", http_anomaly_kind_name(anomaly.kind), anomaly.method,
                              anomaly.preview, anomaly.remote_ip, anomaly.remote_port);
    hit.indicator = anomaly.remote_ip;
    hit.src_ip = std::string(packet.src_ip);
    hit.dst_ip = anomaly.remote_ip;
    hit.dst_port = packet.remote_port;
    hit.protocol = "TCP";
    hit.process_name = std::string(packet.process_name);
    hit.pid = packet.pid;
    hit.bytes = packet.bytes;
    return hit;
}

}  // namespace corvantide::capture::detectors
