#pragma once

// Password guessing (many inbound SYNs from one address to one authentication port within
// 120 s, from many source ports) and HTTP anomalies in clear-text requests to web ports (an
// attack marker anywhere in the request, or a burst of write requests from one process to one
// server within 60 s). Signals: inbound SYN-only packets; sampled TCP payloads.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/detectors/bounded_map.hpp"
#include "capture/detectors/detector_types.hpp"
#include "capture/detectors/port_window.hpp"
#include "capture/detectors/sliding_window.hpp"

namespace corvantide::capture::detectors {

inline constexpr std::array<std::uint16_t, 21> BRUTE_FORCE_PORTS{
    21, 22, 23, 25, 110, 143, 389, 445, 465, 587, 993, 995, 1433, 1521, 3306, 3389, 5432, 5900, 6379, 9200, 27017};
inline constexpr Duration kBruteForceWindow = std::chrono::seconds(120);
inline constexpr std::size_t kBruteForceBound = 512;
static_assert(kBruteForceBound <= PortWindow::kMaxBound);
inline constexpr std::size_t kBruteForceThreshold = 20;

inline constexpr std::array<std::uint16_t, 4> kHttpWebPorts{80, 8000, 8080, 8888};
inline constexpr Duration kHttpWriteWindow = std::chrono::seconds(60);
inline constexpr std::size_t kHttpWriteBurst = 20;
inline constexpr std::size_t kHttpPreviewChars = 160;
// "passwd" is our own choice for the six-character marker: credential-file reads such as
// /etc/passwd are among the commonest probes next to the path-traversal marker.
inline constexpr std::array<std::string_view, 12> SUSPICIOUS_HTTP_PATTERNS{
    "cmd=",  "exec=",         "shell", "webshell", "/wp-admin/", "/wp-content/",
    "eval(", "base64_decode", "../",   "passwd",   "/.env",      "/phpmyadmin"};

// Keyed by source address (IPv4 number) and destination port; the list holds source ports.
struct BruteForceTracker {
    // The source ports of the attempts.
    BoundedMap<PortWindow, std::uint64_t, MixedKeyHash> attempts{kBruteForceWindow};
    std::size_t threshold = kBruteForceThreshold;
};

struct HttpWriteTimes {
    BoundedMap<std::vector<Instant>> times{kHttpWriteWindow};
};

enum class HttpAnomalyKind : std::uint8_t { SuspiciousPath, PostBurst };
std::string_view http_anomaly_kind_name(HttpAnomalyKind kind);  // "suspicious_path", "post_burst"

struct HttpAnomaly {
    HttpAnomalyKind kind;
    std::string process;
    std::string remote_ip;
    std::uint16_t remote_port;
    std::string method;
    std::string preview;  // the first 160 code points of the request target
};

HttpAnomaly build_http_anomaly(HttpAnomalyKind kind, std::string_view process, std::string_view remote_ip,
                               std::uint16_t remote_port, std::string_view method, std::string_view target);

// Removes, in order, every instant more than 60 s before `now`.
void retain_recent_instants(std::vector<Instant>& instants, Instant now);

// SYN-only TCP packets of code 1, after the closed-port probe check.
std::optional<DetectorHit> detect_brute_force(BruteForceTracker& tracker, const PacketFields& packet, Instant now);

// Sampled TCP packets; does nothing unless the remote port is a web port and the payload is
// valid UTF-8.
std::optional<DetectorHit> detect_http_anomaly(HttpWriteTimes& tracker, const PacketFields& packet, Instant now);

}  // namespace corvantide::capture::detectors
