#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
#include "models/ioc_entry.hpp"
#include "platform/ip_address.hpp"
#include "threat_intel/ip_ranges.hpp"

namespace corvantide::threat_intel {

// An immutable value replaced whole now and then and read on a hot path. Readers that take `read`
// share a lock; `current` takes no lock unless the value was replaced since the calling thread's
// previous `current` on this cell: each thread keeps the value it last saw, so a per-packet lookup
// costs one atomic load instead of a lock round trip. The value a thread keeps stays alive until
// that thread's next `current` on any cell of the same type (or its exit).
template <class T>
class SnapshotCell {
public:
    explicit SnapshotCell(std::shared_ptr<const T> initial)
        : value_(std::move(initial)), generation_(next_generation()) {}

    // Installs `next`, then runs `under_lock(new value)` while still holding the write lock. Returns
    // the previous value, so that the caller releases it outside the lock.
    template <class F>
    std::shared_ptr<const T> publish(std::shared_ptr<const T> next, F&& under_lock) {
        std::unique_lock lock(mutex_);
        value_.swap(next);
        generation_.store(next_generation(), std::memory_order_release);
        under_lock(*value_);
        return next;
    }

    // Calls `f(value)` under the read lock and returns its result.
    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return f(*value_);
    }

    // The reference is valid until this thread's next `current` on a cell of the same type.
    const T& current() const {
        thread_local Seen seen;
        if (seen.cell != this || seen.generation != generation_.load(std::memory_order_acquire)) {
            std::shared_lock lock(mutex_);
            seen.value = value_;
            seen.generation = generation_.load(std::memory_order_relaxed);
            seen.cell = this;
        }
        return *seen.value;
    }

private:
    struct Seen {
        const SnapshotCell* cell = nullptr;
        std::uint64_t generation = 0;
        std::shared_ptr<const T> value;
    };
    // Unique across cells, so a cell built where a destroyed one lived is never taken for it.
    static std::uint64_t next_generation() noexcept {
        static std::atomic<std::uint64_t> counter{0};
        return counter.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    mutable std::shared_mutex mutex_;
    std::shared_ptr<const T> value_;
    std::atomic<std::uint64_t> generation_;
};

// Host-order value of an IPv4 address's bytes.
inline std::uint32_t ipv4_value(const platform::IpAddress& ip) noexcept {
    return (std::uint32_t{ip.bytes[0]} << 24) | (std::uint32_t{ip.bytes[1]} << 16) | (std::uint32_t{ip.bytes[2]} << 8) |
           ip.bytes[3];
}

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

    static ThreatMatch make(const boost::asio::ip::address& ip, const models::IocEntry& entry, std::string matched);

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
    void replace_all(std::vector<models::IocEntry> entries);

    // Exact entries plus network entries currently installed.
    std::size_t len() const;

    // IPv6 addresses never match.
    std::optional<ThreatMatch> lookup(const boost::asio::ip::address& ip) const;
    std::optional<ThreatMatch> lookup_v4(std::uint32_t ip) const;  // host order
    // The same answer for the capture thread's per-packet match: no lock while the set is unchanged
    // (see SnapshotCell::current) and no allocation for a miss. IPv6 addresses, IPv4-mapped ones
    // included, never match.
    std::optional<ThreatMatch> lookup_per_packet(const platform::IpAddress& ip) const;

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

    SnapshotCell<IndicatorSet> set_;
};

}  // namespace corvantide::threat_intel
