#include "threat_intel/store.hpp"

#include <mutex>

#include <fmt/format.h>

namespace corvantide::threat_intel {

namespace {
// How many probes pass between two sweeps of idle dynamic entries.
constexpr std::uint64_t kProbesPerPrune = 1024;
}  // namespace

struct IocStore::IndicatorSet {
    std::unordered_map<std::uint32_t, IocEntry> exact;
    std::vector<std::pair<Ipv4Network, IocEntry>> cidrs;  // in the order given
    FirstMatchRanges ranges;                               // index into `cidrs`
};

ThreatMatch ThreatMatch::make(const boost::asio::ip::address& ip, const IocEntry& entry, std::string matched) {
    ThreatMatch m;
    m.ip = ip.to_string();
    m.matched_cidr = std::move(matched);
    m.source = entry.source;
    m.threat_name = entry.threat_name;
    m.actor = entry.actor;
    m.severity = entry.severity;
    m.category = entry.category;
    m.confidence = entry.confidence;
    return m;
}

IocStore::IocStore() : set_(std::make_unique<IndicatorSet>()) {}
IocStore::~IocStore() = default;

void IocStore::replace_all(std::vector<IocEntry> entries) {
    auto next = std::make_unique<IndicatorSet>();
    next->exact.reserve(entries.size());
    std::vector<Ipv4Network> networks;
    for (auto& entry : entries) {
        const std::string_view t = trim_unicode_space(entry.ip_or_cidr);
        if (t.empty()) continue;
        if (t.find('/') != std::string_view::npos) {
            auto network = parse_ipv4_network(t);
            if (!network) continue;
            networks.push_back(*network);
            next->cidrs.emplace_back(*network, std::move(entry));
        } else {
            auto address = parse_ipv4(t);  // also refuses texts longer than 15 bytes
            if (!address) continue;
            next->exact.insert_or_assign(*address, std::move(entry));
        }
    }
    next->ranges = FirstMatchRanges(networks);
    {
        std::unique_lock lock(mutex_);
        set_.swap(next);
    }
    // The old set is released here, outside the lock.
}

std::size_t IocStore::len() const {
    std::shared_lock lock(mutex_);
    return set_->exact.size() + set_->cidrs.size();
}

std::optional<ThreatMatch> IocStore::lookup(const boost::asio::ip::address& ip) const {
    if (!ip.is_v4()) return std::nullopt;
    return lookup_v4(ip.to_v4().to_uint());
}

std::optional<ThreatMatch> IocStore::lookup_v4(std::uint32_t ip) const {
    std::shared_lock lock(mutex_);
    const IndicatorSet& set = *set_;
    const boost::asio::ip::address address(boost::asio::ip::address_v4{ip});
    if (!set.exact.empty()) {
        if (auto it = set.exact.find(ip); it != set.exact.end()) {
            return ThreatMatch::make(address, it->second, it->second.ip_or_cidr);
        }
    }
    const std::uint32_t index = set.ranges.find(ip);
    if (index == FirstMatchRanges::npos) return std::nullopt;
    const auto& [network, entry] = set.cidrs[index];
    return ThreatMatch::make(address, entry, fmt::format("{}/{}", format_ipv4(network.address), network.prefix));
}

void IocStore::record_probe(std::string_view source, Clock::time_point now) {
    dynamic_.upsert(std::string(source), [&](DynamicThreat& t) {
        if (t.hits == 0) {
            t.ip = std::string(source);
            t.first_seen = now;
        }
        t.score += kProbeScore;
        t.category = models::ThreatCategory::ClosedPortProbe;
        t.last_seen = now;
        t.hits += 1;
    });
    if (probes_since_prune_.fetch_add(1, std::memory_order_relaxed) + 1 >= kProbesPerPrune) {
        probes_since_prune_.store(0, std::memory_order_relaxed);
        prune_dynamic(now);
    }
}

std::size_t IocStore::prune_dynamic(Clock::time_point now) {
    return dynamic_.retain([&](const std::string&, const DynamicThreat& t) { return now - t.last_seen <= kDynamicWindow; });
}

std::vector<DynamicThreat> IocStore::dynamic_threats() const {
    std::vector<DynamicThreat> out;
    dynamic_.for_each([&](const std::string&, const DynamicThreat& t) { out.push_back(t); });
    return out;
}

}  // namespace corvantide::threat_intel
