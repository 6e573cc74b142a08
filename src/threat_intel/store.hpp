#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/sharded_map.hpp"
#include "models/enums.hpp"
#include "threat_intel/ip_ranges.hpp"

namespace corvantide::threat_intel {

// One indicator of compromise: the in-memory form of a `threat_intel` row.
struct IocEntry {
    std::string ip_or_cidr;  // as received or stored; texts that are not IPv4 addresses/networks never match
    models::ThreatCategory category = models::ThreatCategory::Unknown;
    models::Severity severity = models::Severity::Medium;
    std::optional<std::string> threat_name;
    std::optional<std::string> description;
    std::string source;
    std::uint8_t confidence = 50;
    std::optional<std::string> actor;
    std::optional<std::string> report_url;

    friend bool operator==(const IocEntry&, const IocEntry&) = default;
};

// The result of a lookup; owns copies so it outlives the store's lock.
struct ThreatMatch {
    std::string ip;            // the looked-up address in standard notation
    std::string matched_cidr;  // exact entry: its stored text; network: "address/prefix" as stored
    std::string source;
    std::optional<std::string> threat_name;
    std::optional<std::string> actor;
    models::Severity severity = models::Severity::Medium;
    models::ThreatCategory category = models::ThreatCategory::Unknown;
    std::uint8_t confidence = 0;

    static ThreatMatch make(const boost::asio::ip::address& ip, const IocEntry& entry, std::string matched);

    friend bool operator==(const ThreatMatch&, const ThreatMatch&) = default;
};

// A source seen probing closed ports, with its running score.
struct DynamicThreat {
    std::string ip;
    std::chrono::steady_clock::time_point first_seen;
    std::chrono::steady_clock::time_point last_seen;
    std::uint64_t score = 0;  // 25 per recorded probe
    std::uint64_t hits = 0;
    models::ThreatCategory category = models::ThreatCategory::ClosedPortProbe;
};

// The indicator set (exact IPv4 addresses and IPv4 networks), replaced whole, and the dynamic map of
// probing sources. Exact entries win over networks; among networks the earliest given wins.
class IocStore {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::uint64_t kProbeScore = 25;
    // A probing source idle for this long is forgotten, so spoofed probes cannot grow the map for ever.
    static constexpr std::chrono::seconds kDynamicWindow{86'400};

    IocStore();
    ~IocStore();
    IocStore(const IocStore&) = delete;
    IocStore& operator=(const IocStore&) = delete;

    // Builds a new indicator set from `entries` (unparsable indicators are left out silently) and swaps
    // it in; the write lock is held only for the exchange.
    void replace_all(std::vector<IocEntry> entries);

    // Exact entries plus network entries currently installed.
    std::size_t len() const;

    // IPv6 addresses never match.
    std::optional<ThreatMatch> lookup(const boost::asio::ip::address& ip) const;
    std::optional<ThreatMatch> lookup_v4(std::uint32_t ip) const;  // host order

    void record_probe(std::string_view source) { record_probe(source, Clock::now()); }
    void record_probe(std::string_view source, Clock::time_point now);

    // Copies of the dynamic entries, shard by shard.
    std::vector<DynamicThreat> dynamic_threats() const;
    const core::ShardedMap<std::string, DynamicThreat>& dynamic() const noexcept { return dynamic_; }

    // Drops dynamic entries last seen more than kDynamicWindow before `now`; returns how many.
    std::size_t prune_dynamic(Clock::time_point now);

private:
    struct IndicatorSet;

    core::ShardedMap<std::string, DynamicThreat> dynamic_;
    std::atomic<std::uint64_t> probes_since_prune_{0};

    mutable std::shared_mutex mutex_;
    std::unique_ptr<IndicatorSet> set_;
};

}  // namespace corvantide::threat_intel
