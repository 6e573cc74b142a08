#pragma once

// Whether a behavioural alert is dropped before it is logged: destinations in the built-in
// known-safe provider ranges (the first containing row decides, by the alert's category), and
// DGA or tunnelling alerts aimed at public or local DNS resolvers on port 53.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "models/enums.hpp"

namespace corvantide::capture::detectors {

struct KnownSafeRange {
    std::string_view cidr;
    std::string_view provider;
    std::string_view kind;  // "cloud", "cdn", "update" or "messaging"
};

inline constexpr std::size_t kKnownSafeRangeCount = 193;
extern const std::array<KnownSafeRange, kKnownSafeRangeCount> KNOWN_SAFE_RANGES;

inline constexpr std::array<std::string_view, 16> PUBLIC_DNS_RESOLVERS{"8.8.8.8",
                                                                       "8.8.4.4",
                                                                       "1.1.1.1",
                                                                       "1.0.0.1",
                                                                       "9.9.9.9",
                                                                       "149.112.112.112",
                                                                       "208.67.222.222",
                                                                       "208.67.220.220",
                                                                       "94.140.14.14",
                                                                       "94.140.15.15",
                                                                       "185.228.168.9",
                                                                       "185.228.169.9",
                                                                       "2001:4860:4860::8888",
                                                                       "2001:4860:4860::8844",
                                                                       "2606:4700:4700::1111",
                                                                       "2606:4700:4700::1001"};

inline constexpr std::uint16_t kDnsPort = 53;

// The first row whose network contains the IPv4 address; IPv6 and other text never match.
const KnownSafeRange* find_known_safe_range(std::string_view dst_ip);

// Private, loopback and link-local IPv4 ranges, IPv6 fe80:... and ::1.
bool is_local_resolver(std::string_view dst_ip);

enum class SuppressionReason : std::uint8_t { NotSuppressed, KnownSafe, PublicResolver, LocalResolver };

struct Suppression {
    SuppressionReason reason = SuppressionReason::NotSuppressed;
    const KnownSafeRange* range = nullptr;  // the deciding row for KnownSafe
    bool suppressed() const { return reason != SuppressionReason::NotSuppressed; }
};

// The DEBUG line of a suppression (empty when not suppressed).
std::string suppression_log_text(models::ThreatCategory category, std::string_view dst_ip, std::uint16_t dst_port,
                                 const Suppression& suppression);

// Decides and writes the DEBUG line of a suppression.
Suppression check_suppression(models::ThreatCategory category, std::string_view dst_ip, std::uint16_t dst_port);

}  // namespace corvantide::capture::detectors
