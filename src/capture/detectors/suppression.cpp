/*
 * Decides whether a behavioural alert is dropped because of where its traffic goes, and writes one
 * debug line when it is. check_suppression is the entry point: it hands the alert to decide, which
 * looks the destination up in the provider table first and turns to the DNS resolver checks just
 * for DGA and tunnelling alerts. The result carries the reason and, for a provider match, a
 * pointer to the deciding row, which the log text then reads. The table's CIDR texts are turned
 * into numeric ranges once, on the first lookup that needs them, and both arrays share their
 * indexes. Nothing else is kept between calls.
 */
#include "capture/detectors/suppression.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "capture/detectors/net_address.hpp"
#include "core/log.hpp"

namespace corvantide::capture::detectors {

namespace {
constexpr std::string_view LOG_TARGET = "corvantide_agent::capture";
}  // namespace

// Order matters: the first row that contains an address decides, even where a later row is
// more specific.
const std::array<KnownSafeRange, kKnownSafeRangeCount> KNOWN_SAFE_RANGES{{
    {"8.8.8.0/24", "Google", "cloud"},
    {"8.8.4.0/24", "Google", "cloud"},
    {"8.34.208.0/20", "Google", "cloud"},
    {"8.35.192.0/20", "Google", "cloud"},
    {"23.236.48.0/20", "Google", "cloud"},
    {"34.0.0.0/9", "Google Cloud", "cloud"},
    {"35.184.0.0/13", "Google Cloud", "cloud"},
    {"35.192.0.0/12", "Google Cloud", "cloud"},
    {"35.208.0.0/12", "Google Cloud", "cloud"},
    {"35.224.0.0/12", "Google Cloud", "cloud"},
    {"35.240.0.0/13", "Google Cloud", "cloud"},
    {"36.0.0.0/10", "Google Cloud", "cloud"},
    {"64.15.112.0/20", "Google", "cloud"},
    {"64.233.160.0/19", "Google", "cloud"},
    {"66.102.0.0/20", "Google", "cloud"},
    {"66.249.64.0/19", "Google", "cloud"},
    {"70.32.128.0/19", "Google", "cloud"},
    {"72.14.192.0/18", "Google", "cloud"},
    {"74.125.0.0/16", "Google", "cloud"},
    {"108.177.0.0/17", "Google", "cloud"},
    {"130.211.0.0/16", "Google Cloud", "cloud"},
    {"142.250.0.0/15", "Google", "cloud"},
    {"146.148.0.0/17", "Google Cloud", "cloud"},
    {"172.217.0.0/16", "Google", "cloud"},
    {"172.253.0.0/16", "Google", "cloud"},
    {"173.194.0.0/16", "Google", "cloud"},
    {"209.85.128.0/17", "Google", "cloud"},
    {"216.58.192.0/19", "Google", "cloud"},
    {"216.239.32.0/19", "Google", "cloud"},
    {"4.128.0.0/12", "Microsoft Azure", "cloud"},
    {"13.64.0.0/11", "Microsoft Azure", "cloud"},
    {"13.96.0.0/12", "Microsoft Azure", "cloud"},
    {"13.104.0.0/14", "Microsoft", "cloud"},
    {"20.0.0.0/8", "Microsoft Azure", "cloud"},
    {"20.33.0.0/16", "Microsoft Azure", "cloud"},
    {"20.34.0.0/15", "Microsoft Azure", "cloud"},
    {"20.36.0.0/14", "Microsoft Azure", "cloud"},
    {"20.40.0.0/13", "Microsoft Azure", "cloud"},
    {"20.48.0.0/12", "Microsoft Azure", "cloud"},
    {"20.64.0.0/10", "Microsoft Azure", "cloud"},
    {"20.128.0.0/16", "Microsoft Azure", "cloud"},
    {"20.130.0.0/16", "Microsoft Azure", "cloud"},
    {"20.136.0.0/16", "Microsoft Azure", "cloud"},
    {"20.140.0.0/15", "Microsoft Azure", "cloud"},
    {"20.142.0.0/15", "Microsoft Azure", "cloud"},
    {"20.144.0.0/14", "Microsoft Azure", "cloud"},
    {"20.150.0.0/15", "Microsoft Azure", "cloud"},
    {"20.152.0.0/16", "Microsoft Azure", "cloud"},
    {"20.153.0.0/16", "Microsoft Azure", "cloud"},
    {"20.157.0.0/16", "Microsoft Azure", "cloud"},
    {"20.158.0.0/15", "Microsoft Azure", "cloud"},
    {"20.160.0.0/12", "Microsoft Azure", "cloud"},
    {"20.176.0.0/14", "Microsoft Azure", "cloud"},
    {"20.180.0.0/14", "Microsoft Azure", "cloud"},
    {"20.184.0.0/13", "Microsoft Azure", "cloud"},
    {"20.192.0.0/10", "Microsoft Azure", "cloud"},
    {"40.64.0.0/10", "Microsoft Azure", "cloud"},
    {"40.74.0.0/15", "Microsoft Azure", "cloud"},
    {"40.76.0.0/14", "Microsoft Azure", "cloud"},
    {"40.80.0.0/12", "Microsoft Azure", "cloud"},
    {"40.96.0.0/12", "Microsoft Azure", "cloud"},
    {"40.112.0.0/13", "Microsoft Azure", "cloud"},
    {"40.120.0.0/14", "Microsoft Azure", "cloud"},
    {"40.124.0.0/16", "Microsoft Azure", "cloud"},
    {"40.125.0.0/17", "Microsoft Azure", "cloud"},
    {"40.126.0.0/18", "Microsoft Azure", "cloud"},
    {"52.96.0.0/12", "Microsoft", "cloud"},
    {"52.112.0.0/14", "Microsoft", "messaging"},
    {"52.120.0.0/14", "Microsoft", "messaging"},
    {"52.136.0.0/13", "Microsoft Azure", "cloud"},
    {"52.148.0.0/14", "Microsoft Azure", "cloud"},
    {"52.152.0.0/11", "Microsoft Azure", "cloud"},
    {"52.224.0.0/11", "Microsoft", "cloud"},
    {"104.40.0.0/13", "Microsoft Azure", "cloud"},
    {"104.146.0.0/15", "Microsoft Azure", "cloud"},
    {"138.91.0.0/16", "Microsoft Azure", "cloud"},
    {"157.55.0.0/16", "Microsoft", "cloud"},
    {"157.56.0.0/14", "Microsoft", "cloud"},
    {"168.61.0.0/16", "Microsoft Azure", "cloud"},
    {"191.232.0.0/13", "Microsoft Azure", "cloud"},
    {"204.79.135.0/24", "Microsoft", "update"},
    {"204.79.179.0/24", "Microsoft", "update"},
    {"207.46.0.0/16", "Microsoft", "cloud"},
    {"207.68.128.0/18", "Microsoft", "update"},
    {"17.0.0.0/8", "Apple", "cloud"},
    {"63.92.224.0/24", "Apple", "update"},
    {"63.92.228.0/24", "Apple", "update"},
    {"63.92.232.0/24", "Apple", "update"},
    {"17.254.0.0/16", "Apple", "cdn"},
    {"104.16.0.0/12", "Cloudflare", "cdn"},
    {"108.162.192.0/18", "Cloudflare", "cdn"},
    {"131.0.72.0/22", "Cloudflare", "cdn"},
    {"141.101.64.0/18", "Cloudflare", "cdn"},
    {"162.158.0.0/15", "Cloudflare", "cdn"},
    {"172.64.0.0/13", "Cloudflare", "cdn"},
    {"173.245.48.0/20", "Cloudflare", "cdn"},
    {"188.114.96.0/20", "Cloudflare", "cdn"},
    {"190.93.240.0/20", "Cloudflare", "cdn"},
    {"197.234.240.0/22", "Cloudflare", "cdn"},
    {"198.41.128.0/17", "Cloudflare", "cdn"},
    {"3.0.0.0/9", "AWS", "cloud"},
    {"3.128.0.0/10", "AWS", "cloud"},
    {"4.0.0.0/8", "AWS", "cloud"},
    {"13.48.0.0/12", "AWS", "cloud"},
    {"13.208.0.0/14", "AWS", "cloud"},
    {"15.152.0.0/16", "AWS", "cloud"},
    {"18.32.0.0/11", "AWS", "cloud"},
    {"18.64.0.0/10", "AWS", "cloud"},
    {"18.128.0.0/9", "AWS", "cloud"},
    {"23.20.0.0/14", "AWS", "cloud"},
    {"34.192.0.0/10", "AWS", "cloud"},
    {"34.224.0.0/12", "AWS", "cloud"},
    {"35.152.0.0/13", "AWS", "cloud"},
    {"44.192.0.0/10", "AWS", "cloud"},
    {"46.51.128.0/18", "AWS", "cloud"},
    {"50.16.0.0/14", "AWS", "cloud"},
    {"52.0.0.0/11", "AWS", "cloud"},
    {"52.32.0.0/11", "AWS", "cloud"},
    {"52.64.0.0/12", "AWS", "cloud"},
    {"52.80.0.0/11", "AWS", "cloud"},
    {"52.208.0.0/13", "AWS", "cloud"},
    {"52.216.0.0/14", "AWS", "cloud"},
    {"52.220.0.0/15", "AWS", "cloud"},
    {"54.64.0.0/11", "AWS", "cloud"},
    {"54.144.0.0/12", "AWS", "cloud"},
    {"54.160.0.0/10", "AWS", "cloud"},
    {"54.224.0.0/12", "AWS", "cloud"},
    {"54.240.0.0/12", "AWS", "cloud"},
    {"67.202.0.0/18", "AWS", "cloud"},
    {"75.101.128.0/17", "AWS", "cloud"},
    {"79.125.0.0/17", "AWS", "cloud"},
    {"96.127.0.0/17", "AWS", "cloud"},
    {"107.20.0.0/14", "AWS", "cloud"},
    {"122.248.192.0/18", "AWS", "cloud"},
    {"174.129.0.0/16", "AWS", "cloud"},
    {"176.34.0.0/16", "AWS", "cloud"},
    {"176.52.0.0/16", "AWS", "cloud"},
    {"185.143.232.0/22", "AWS", "cloud"},
    {"203.83.8.0/21", "AWS", "cloud"},
    {"216.182.224.0/20", "AWS", "cloud"},
    {"226.0.0.0/13", "AWS", "cloud"},
    {"4.208.0.0/12", "GitHub/Microsoft", "cloud"},
    {"140.82.112.0/20", "GitHub", "cloud"},
    {"143.55.64.0/20", "GitHub", "cloud"},
    {"192.30.252.0/22", "GitHub", "cloud"},
    {"23.235.32.0/20", "Fastly", "cdn"},
    {"43.249.64.0/20", "Fastly", "cdn"},
    {"103.244.40.0/20", "Fastly", "cdn"},
    {"104.156.80.0/20", "Fastly", "cdn"},
    {"151.101.0.0/16", "Fastly", "cdn"},
    {"157.52.64.0/18", "Fastly", "cdn"},
    {"172.111.64.0/18", "Fastly", "cdn"},
    {"199.27.72.0/20", "Fastly", "cdn"},
    {"199.232.0.0/16", "Fastly", "cdn"},
    {"1.0.0.0/24", "Cloudflare", "cloud"},
    {"1.1.1.0/24", "Cloudflare", "cloud"},
    {"31.13.24.0/21", "Meta", "cloud"},
    {"31.13.64.0/18", "Meta", "cloud"},
    {"45.64.64.0/22", "Meta", "cloud"},
    {"66.220.144.0/20", "Meta", "cloud"},
    {"69.63.176.0/20", "Meta", "cloud"},
    {"69.171.224.0/19", "Meta", "cloud"},
    {"74.119.76.0/22", "Meta", "cloud"},
    {"103.4.96.0/22", "Meta", "cloud"},
    {"157.240.0.0/17", "Meta", "cloud"},
    {"173.252.64.0/18", "Meta", "cloud"},
    {"179.60.192.0/22", "Meta", "cloud"},
    {"204.15.20.0/22", "Meta", "cloud"},
    {"129.146.0.0/16", "Oracle Cloud", "cloud"},
    {"129.148.0.0/16", "Oracle Cloud", "cloud"},
    {"129.152.0.0/16", "Oracle Cloud", "cloud"},
    {"129.153.0.0/16", "Oracle Cloud", "cloud"},
    {"129.154.0.0/16", "Oracle Cloud", "cloud"},
    {"129.156.0.0/16", "Oracle Cloud", "cloud"},
    {"129.157.0.0/16", "Oracle Cloud", "cloud"},
    {"129.159.0.0/16", "Oracle Cloud", "cloud"},
    {"130.61.0.0/16", "Oracle Cloud", "cloud"},
    {"130.162.0.0/16", "Oracle Cloud", "cloud"},
    {"132.145.0.0/16", "Oracle Cloud", "cloud"},
    {"134.65.0.0/16", "Oracle Cloud", "cloud"},
    {"138.1.0.0/16", "Oracle Cloud", "cloud"},
    {"140.204.0.0/16", "Oracle Cloud", "cloud"},
    {"140.238.0.0/16", "Oracle Cloud", "cloud"},
    {"147.154.0.0/16", "Oracle Cloud", "cloud"},
    {"150.136.0.0/16", "Oracle Cloud", "cloud"},
    {"152.67.0.0/16", "Oracle Cloud", "cloud"},
    {"152.69.0.0/16", "Oracle Cloud", "cloud"},
    {"152.70.0.0/16", "Oracle Cloud", "cloud"},
    {"158.101.0.0/16", "Oracle Cloud", "cloud"},
    {"158.178.0.0/16", "Oracle Cloud", "cloud"},
    {"168.138.0.0/16", "Oracle Cloud", "cloud"},
    {"170.0.0.0/16", "Oracle Cloud", "cloud"},
    {"192.18.0.0/16", "Oracle Cloud", "cloud"},
}};

namespace {

// Both bounds are inclusive and hold the address as a number with the first octet in the top byte,
// so numeric order is address order and a containment test takes two comparisons.
struct ParsedRange {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
};

ParsedRange parse_range(std::string_view cidr) {
    auto slash = cidr.find('/');
    auto network = parse_ipv4(cidr.substr(0, slash)).value_or(0);
    // from_chars leaves its target unchanged when it finds no number, so a row with nothing
    // readable after the slash keeps 32 and covers a single address.
    unsigned prefix = 32;
    std::string_view bits = cidr.substr(slash + 1);
    std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    // Shifting a 32-bit value by 32 is undefined in C++, so prefix 0 gets its mask separately. The
    // cap at 32 keeps the unsigned subtraction from wrapping round for a larger prefix.
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min(prefix, 32u));
    return ParsedRange{network & mask, network | ~mask};
}

// Entry i is the parsed form of KNOWN_SAFE_RANGES[i]. find_known_safe_range relies on this to get
// from a matching range back to its row, so the entries must not be sorted, merged or filtered
// here.
const std::array<ParsedRange, kKnownSafeRangeCount>& parsed_ranges() {
    // A function-local static is initialised once, even when several threads arrive together, and
    // is read-only afterwards, so lookups need no lock.
    static const auto parsed = [] {
        std::array<ParsedRange, kKnownSafeRangeCount> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = parse_range(KNOWN_SAFE_RANGES[i].cidr);
        return out;
    }();
    return parsed;
}

// The categories for which a DNS resolver is an acceptable destination. They are the same two that
// set try_resolver in decide; a category added in one place has to be added in the other, or it
// never gets past the port test there.
bool resolver_category(models::ThreatCategory category) {
    return category == models::ThreatCategory::DgaDomain || category == models::ThreatCategory::DnsTunneling;
}

}  // namespace

// Walks the ranges in table order, up to the full table for an address that matches nothing. The
// returned pointer refers to the static table, so callers may keep it and must not free it; null
// means no match or text that is not IPv4.
const KnownSafeRange* find_known_safe_range(std::string_view dst_ip) {
    auto address = parse_ipv4(dst_ip);
    if (!address) return nullptr;
    const auto& ranges = parsed_ranges();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].low <= *address && *address <= ranges[i].high) return &KNOWN_SAFE_RANGES[i];
    }
    return nullptr;
}

// Works on the address alone; the port and the alert's category are checked by decide before it
// calls this. Text that parses as neither IPv4 nor IPv6 is not local.
bool is_local_resolver(std::string_view dst_ip) {
    if (auto a = parse_ipv4(dst_ip)) {
        std::uint32_t first = *a >> 24;
        return first == 10 || first == 127 || (*a >> 16) == 0xA9FE || (*a >> 20) == 0xAC1 || (*a >> 16) == 0xC0A8;
    }
    if (auto a = parse_ipv6(dst_ip)) {
        static constexpr Ipv6Bytes loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        // The link-local test compares the first two bytes exactly with fe80, and loopback needs
        // all sixteen bytes to match.
        return ((*a)[0] == 0xFE && (*a)[1] == 0x80) || *a == loopback;
    }
    return false;
}

std::string suppression_log_text(models::ThreatCategory category, std::string_view dst_ip, std::uint16_t dst_port,
                                 const Suppression& suppression) {
    // The KnownSafe case dereferences suppression.range, so a Suppression with that reason must
    // carry a row, as the ones built by decide do. The resolver cases leave the pointer null and
    // must not read it.
    switch (suppression.reason) {
        case SuppressionReason::KnownSafe:
            return fmt::format("🔇 Suppressed {} alert for {} (known-safe: {} / {})", models::to_text(category), dst_ip,
                               suppression.range->provider, suppression.range->cidr);
        case SuppressionReason::PublicResolver:
            return fmt::format("🔇 Suppressed {} alert for public DNS resolver {}", models::to_text(category), dst_ip);
        case SuppressionReason::LocalResolver:
            return fmt::format("🔇 Suppressed {} alert for local DNS resolver {}:{}", models::to_text(category), dst_ip,
                               dst_port);
        default: return {};
    }
}

namespace {

// The provider table comes first and can settle the matter alone. The resolver checks are reached
// by destinations outside the table, and by DGA or tunnelling alerts whose row is not "cloud".
Suppression decide(models::ThreatCategory category, std::string_view dst_ip, std::uint16_t dst_port) {
    using models::ThreatCategory;
    if (const KnownSafeRange* range = find_known_safe_range(dst_ip)) {
        bool suppress = false;
        bool try_resolver = false;
        switch (category) {
            case ThreatCategory::Scanner:
            case ThreatCategory::PortScan:
            case ThreatCategory::ClosedPortProbe:
            case ThreatCategory::BruteForce:
            // These five categories are dropped for every row of the table, whatever its kind and
            // whatever the port.
            case ThreatCategory::Flood: suppress = true; break;
            case ThreatCategory::BeaconC2:
            case ThreatCategory::HttpAnomaly:
            case ThreatCategory::Cryptomining: suppress = range->kind != "cloud"; break;
            case ThreatCategory::DgaDomain:
            case ThreatCategory::DnsTunneling:
                suppress = range->kind == "cloud";
                // Another kind of row does not end the decision for these two categories: the
                // destination may still be excused as a resolver further down.
                try_resolver = !suppress;
                break;
            // Categories not named above are kept even when the destination is in the table.
            default: break;
        }
        if (suppress) return Suppression{SuppressionReason::KnownSafe, range};
        if (!try_resolver) return Suppression{};
    }
    if (!resolver_category(category) || dst_port != kDnsPort) return Suppression{};
    // Addresses are compared as text, so an IPv6 destination matches only when it is spelled as in
    // the list, in lower case and with "::" for the zeros.
    if (std::find(PUBLIC_DNS_RESOLVERS.begin(), PUBLIC_DNS_RESOLVERS.end(), dst_ip) != PUBLIC_DNS_RESOLVERS.end()) {
        return Suppression{SuppressionReason::PublicResolver, nullptr};
    }
    if (is_local_resolver(dst_ip)) return Suppression{SuppressionReason::LocalResolver, nullptr};
    return Suppression{};
}

}  // namespace

// Has no effect beyond the log line: the caller has to test suppressed() on the result and drop
// the alert itself.
Suppression check_suppression(models::ThreatCategory category, std::string_view dst_ip, std::uint16_t dst_port) {
    const Suppression suppression = decide(category, dst_ip, dst_port);
    if (suppression.suppressed()) {
        // The finished text goes in as an argument to "{}" and not as the format, so braces inside
        // it are not taken for placeholders.
        CVT_DEBUG(LOG_TARGET, "{}", suppression_log_text(category, dst_ip, dst_port, suppression));
    }
    return suppression;
}

}  // namespace corvantide::capture::detectors
