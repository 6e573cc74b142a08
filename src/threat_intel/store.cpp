/*
 * Matches IPv4 addresses against an indicator set and separately scores sources that probe ports.
 * A new set is built in full before it is published, so readers see either the old one or the new
 * one. All lookups end in the same search; they differ in whether they reach the set through the
 * shared lock or through the calling thread's kept snapshot. Probe records live in their own map,
 * which lookups do not consult.
 */
#include "threat_intel/store.hpp"

#include <mutex>

#include <fmt/format.h>

namespace corvantide::threat_intel {

namespace {
// How many probes pass between two sweeps of idle dynamic entries.
constexpr std::uint64_t kProbesPerPrune = 1024;
}  // namespace

// The two index structures hold positions, not pointers, so each must be built together with its
// vector and neither vector may be reordered afterwards.
struct IocStore::IndicatorSet {
    Ipv4IndexMap exact;                           // address -> index into `exact_entries`
    std::vector<models::IocEntry> exact_entries;  // one per distinct address
    struct Network {
        Ipv4Network network;
        std::string text;  // "address/prefix" as stored, made once per install rather than per match
        models::IocEntry entry;
    };
    std::vector<Network> cidrs;  // in the order given
    FirstMatchRanges ranges;     // index into `cidrs`

    std::optional<ThreatMatch> find(std::uint32_t ip) const;
};

namespace {

ThreatMatch match_of(std::string ip, const models::IocEntry& entry, std::string matched) {
    ThreatMatch m;
    m.ip = std::move(ip);
    m.matched_cidr = std::move(matched);
    m.source = entry.source;
    m.threat_name = entry.threat_name;
    m.actor = entry.actor;
    m.severity = entry.severity;
    m.category = entry.category;
    m.confidence = entry.confidence;
    return m;
}

}  // namespace

// IPv4 text comes from the same formatter that the store's own lookups use, so both spell an
// address alike.
ThreatMatch ThreatMatch::make(const boost::asio::ip::address& ip, const models::IocEntry& entry, std::string matched) {
    return match_of(ip.is_v4() ? format_ipv4(ip.to_v4().to_uint()) : ip.to_string(), entry, std::move(matched));
}

// Starts with an empty set rather than a null pointer, because readers dereference the value
// without a check.
IocStore::IocStore() : set_(std::make_shared<const IndicatorSet>()) {}
IocStore::~IocStore() = default;

void IocStore::replace_all(std::vector<models::IocEntry> entries) {
    auto next = std::make_shared<IndicatorSet>();
    // Each entry adds at most one address, so the entry count is an upper bound.
    next->exact = Ipv4IndexMap(entries.size());
    next->exact_entries.reserve(entries.size());
    std::vector<Ipv4Network> networks;
    for (auto& entry : entries) {
        // `t` views the entry's own string, so it must not be used once the entry has been moved
        // below.
        const std::string_view t = trim_unicode_space(entry.ip_or_cidr);
        if (t.empty()) continue;
        if (t.find('/') != std::string_view::npos) {
            auto network = parse_ipv4_network(t);
            if (!network) continue;
            // `networks` and `cidrs` grow together, one element each, because the range index
            // built from the first is used to subscript the second.
            networks.push_back(*network);
            std::string text = format_ipv4(network->address);
            text += '/';
            text += std::to_string(network->prefix);
            next->cidrs.push_back({*network, std::move(text), std::move(entry)});
        } else {
            auto address = parse_ipv4(t);  // also refuses texts longer than 15 bytes
            if (!address) continue;
            // Offers the next free position; `npos` in return means the address is new. For
            // addresses A, B, A the third call offers 2 and gets 0 back, so position 0 is restored
            // and its entry overwritten.
            const auto previous = next->exact.insert_or_assign(*address,
                                                               static_cast<std::uint32_t>(next->exact_entries.size()));
            if (previous == Ipv4IndexMap::npos) {
                next->exact_entries.push_back(std::move(entry));
            } else {
                next->exact.insert_or_assign(*address, previous);  // the later entry takes the earlier one's place
                next->exact_entries[previous] = std::move(entry);
            }
        }
    }
    next->ranges = FirstMatchRanges(networks);
    // The callback is empty because nothing else has to change together with the set.
    auto previous = set_.publish(std::move(next), [](const IndicatorSet&) {});
    // The old set is released here, outside the lock (or by the last thread still reading it).
    previous.reset();
}

// Repeated addresses count once, repeated networks each time.
std::size_t IocStore::len() const {
    return set_.read([](const IndicatorSet& set) { return set.exact.size() + set.cidrs.size(); });
}

std::optional<ThreatMatch> IocStore::lookup(const boost::asio::ip::address& ip) const {
    if (!ip.is_v4()) return std::nullopt;
    return lookup_v4(ip.to_v4().to_uint());
}

// The exact test comes first and returns at once, which gives a single address priority over a
// network containing it.
std::optional<ThreatMatch> IocStore::IndicatorSet::find(std::uint32_t ip) const {
    if (!exact.empty()) {
        if (const auto at = exact.find(ip); at != Ipv4IndexMap::npos) {
            const models::IocEntry& entry = exact_entries[at];
            return match_of(format_ipv4(ip), entry, entry.ip_or_cidr);
        }
    }
    const std::uint32_t index = ranges.find(ip);
    // A miss leaves before any string is built.
    if (index == FirstMatchRanges::npos) return std::nullopt;
    const auto& found = cidrs[index];
    return match_of(format_ipv4(ip), found.entry, found.text);
}

std::optional<ThreatMatch> IocStore::lookup_v4(std::uint32_t ip) const {
    return set_.read([ip](const IndicatorSet& set) { return set.find(ip); });
}

std::optional<ThreatMatch> IocStore::lookup_per_packet(const platform::IpAddress& ip) const {
    if (!ip.is_v4()) return std::nullopt;
    // The reference is used up within this statement and the match owns its data, so a later
    // refresh of the thread's snapshot cannot affect the result.
    return set_.current().find(ipv4_value(ip));
}

void IocStore::record_probe(std::string_view source, Clock::time_point now) {
    dynamic_.upsert(std::string(source), [&](DynamicThreat& t) {
        // `hits` is raised on every call, so zero identifies an entry's first probe. Three probes
        // give 3 hits and a score of 75.
        if (t.hits == 0) {
            t.ip = std::string(source);
            t.first_seen = now;
        }
        t.score += kProbeScore;
        t.category = models::ThreatCategory::ClosedPortProbe;
        t.last_seen = now;
        t.hits += 1;
    });
    // `fetch_add` returns the old count, hence the added 1: the 1024th probe triggers the sweep.
    // Relaxed order is enough because the counter guards no other data.
    if (probes_since_prune_.fetch_add(1, std::memory_order_relaxed) + 1 >= kProbesPerPrune) {
        // Reset before sweeping, so probes arriving meanwhile count towards the next sweep.
        probes_since_prune_.store(0, std::memory_order_relaxed);
        prune_dynamic(now);
    }
}

std::size_t IocStore::prune_dynamic(Clock::time_point now) {
    // The predicate names what to keep: an entry idle for exactly 86,400 seconds stays, anything
    // longer goes.
    return dynamic_.retain(
        [&](const std::string&, const DynamicThreat& t) { return now - t.last_seen <= kDynamicWindow; });
}

std::vector<DynamicThreat> IocStore::dynamic_threats() const {
    std::vector<DynamicThreat> out;
    dynamic_.for_each([&](const std::string&, const DynamicThreat& t) { out.push_back(t); });
    return out;
}

}  // namespace corvantide::threat_intel
