#pragma once

// Domain names looked up in clear DNS queries: generated names (a high-entropy registrable
// label), data smuggled in long high-entropy labels (tunnelling), high-entropy names under
// top-level domains favoured by abusers, and names registered in the last 14 days. The user's
// domain whitelist silences all of them. Signals: the first question name of UDP datagrams to
// port 53 and the querying process.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/detectors/bounded_map.hpp"
#include "capture/detectors/detector_types.hpp"
#include "core/error.hpp"

namespace corvantide::capture::detectors {

inline constexpr std::size_t kDnsMinPayload = 13;
inline constexpr std::size_t kDnsMaxLabels = 31;
inline constexpr std::size_t kTunnelLabelLength = 35;
inline constexpr double kTunnelLabelEntropy = 4.0;
inline constexpr double kTunnelDigitShare = 0.15;
inline constexpr double kDgaNameEntropy = 3.8;
inline constexpr std::size_t kDgaMinLabelLength = 10;
inline constexpr double kSuspiciousTldEntropy = 3.2;
inline constexpr Duration kDomainQuietPeriod = std::chrono::seconds(300);

inline constexpr std::array<std::string_view, 15> RESERVED_DOMAIN_SUFFIXES{
    ".example",      ".invalid",  ".test",     ".localhost", ".local", ".local.",   ".home.arpa", ".arpa",
    ".in-addr.arpa", ".ip6.arpa", ".internal", ".corp",      ".lan",   ".intranet", ".private"};

inline constexpr std::size_t kTrustedDomainCount = 131;
extern const std::array<std::string_view, kTrustedDomainCount> TRUSTED_DOMAINS;

// The user's domain whitelist. A lookup error counts as not whitelisted.
class DomainWhitelist {
public:
    virtual ~DomainWhitelist() = default;
    virtual core::Result<bool> is_domain_whitelisted(std::string_view name) = 0;
};

// The list of newly registered domains.
class NewlyRegisteredDomains {
public:
    virtual ~NewlyRegisteredDomains() = default;
    virtual bool is_newly_registered(std::string_view name) const = 0;
};

struct DomainAlertTimes {
    BoundedMap<Instant> last_alert{kDomainQuietPeriod};
};

// The first question name of a DNS message (the UDP payload), or none when the message is
// malformed or has no question.
std::optional<std::string> extract_dns_query_name(std::span<const std::uint8_t> payload);

double shannon_entropy(std::string_view text);

// `low`: lower case, trailing dots removed.
bool matches_reserved_suffix(std::string_view low);
bool matches_trusted_domain(std::string_view low);
bool matches_suspicious_tld(std::string_view low);
// matches_reserved_suffix or matches_trusted_domain, in one pass over the name.
bool skips_shape_checks(std::string_view low);

// The DGA family for a lower-case name, without the quiet period: the hit to raise, if any.
std::optional<DetectorHit> evaluate_domain_shape(std::string_view low, const PacketFields& packet);

struct DnsAnalysis {
    std::optional<std::string> name;  // the extracted query name
    bool whitelisted = false;
    std::vector<DetectorHit> hits;  // at most a DGA-family hit, then a newly-registered hit
};

// UDP datagrams to port 53 with a payload. `newly_registered` may be null (no list loaded).
DnsAnalysis analyze_dns_query(DomainAlertTimes& times, const PacketFields& packet, DomainWhitelist& whitelist,
                              const NewlyRegisteredDomains* newly_registered, Instant now);

}  // namespace corvantide::capture::detectors
