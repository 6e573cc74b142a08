/*
 * Turns two downloaded text lists into one read-only snapshot and answers whether an IPv4 address
 * is in it. A refresh parses both lists, builds the next snapshot aside and publishes it, emptying
 * the answer cache in the same step. A normal check tries the cache, then the snapshot, and stores
 * what it found, misses included; the per-packet check reads the snapshot alone. Answers are
 * cached under the list lock, so none taken from old lists outlives a swap.
 */
#include "threat_intel/vpn_intel.hpp"

#include <algorithm>
#include <mutex>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "threat_intel/feeds.hpp"

namespace corvantide::threat_intel {
namespace {

constexpr std::string_view kTarget = "corvantide_agent::threat_intel::vpn_intel";
constexpr std::size_t kMaxListBytes = 64u << 20;
// Equals the starting value of `sweep_after_`, so the first sweep comes at the 8192nd store.
constexpr std::uint64_t kStoresPerSweep = 8192;  // also the least number of stores between sweeps

}  // namespace

// Not changed once published. Both indexes hold positions, so `ranges` and `exact` must keep the
// order they had when indexed.
struct VpnIntel::Db {
    std::vector<std::pair<Ipv4Network, VpnMatch>> ranges;  // in file order
    FirstMatchRanges index;
    Ipv4IndexMap exact_index;     // address -> index into `exact`
    std::vector<VpnMatch> exact;  // one per distinct address

    // An exact address wins over a range containing it: one on both lists reports confidence 80,
    // not 100. The pointer is into this snapshot and must not outlive it.
    const VpnMatch* find(std::uint32_t ip) const noexcept {
        if (!exact.empty()) {
            if (const auto at = exact_index.find(ip); at != Ipv4IndexMap::npos) return &exact[at];
        }
        if (const auto at = index.find(ip); at != FirstMatchRanges::npos) return &ranges[at].second;
        return nullptr;
    }
};

VpnIntel::VpnIntel(core::BlockingPool& pool, VpnUrls urls)
    : pool_(pool), urls_(std::move(urls)), db_(std::make_shared<const Db>()) {}

VpnIntel::~VpnIntel() = default;

// Nothing is installed until both downloads have ended, so checks keep the old lists meanwhile.
boost::asio::awaitable<void> VpnIntel::refresh() {
    std::vector<std::pair<Ipv4Network, VpnMatch>> ranges;
    std::unordered_map<std::uint32_t, VpnMatch> exact;

    auto range_text = co_await fetch_text(pool_, urls_.ranges, kMaxListBytes);
    if (!range_text) {
        CVT_WARN(kTarget, "⚠️  VPN feed X4BNet indisponible : {}", range_text.error().message());
    } else {
        std::size_t count = 0;
        for_each_line(*range_text, [&](std::string_view raw) {
            const std::string_view line = trim_unicode_space(raw);
            if (line.empty() || line.front() == '#') return;
            auto network = parse_ipv4_network(line);
            if (!network) return;
            ranges.emplace_back(*network, VpnMatch{"X4BNet VPN", "X4BNet/output/vpn", std::string(line), 100});
            ++count;
        });
        if (count > 0) CVT_INFO(kTarget, "🛡️ VPN feed X4BNet/output/vpn : {} ranges chargées", count);
    }

    auto address_text = co_await fetch_text(pool_, urls_.addresses, kMaxListBytes);
    if (!address_text) {
        CVT_WARN(kTarget, "⚠️  VPN feed tolvar/vpn_ip indisponible : {}", address_text.error().message());
    } else {
        std::size_t count = 0;
        for_each_line(*address_text, [&](std::string_view raw) {
            const std::string_view line = trim_unicode_space(raw);
            if (line.empty() || line.front() == '#' || line.size() > 15) return;
            auto address = parse_ipv4(line);
            if (!address) return;
            exact.insert_or_assign(*address, VpnMatch{"Commercial VPN", "tolvar/vpn_ip", std::string(line), 80});
            // Counts accepted lines, so an address listed twice adds two here but one entry to
            // `exact`.
            ++count;
        });
        if (count > 0) CVT_INFO(kTarget, "🛡️ VPN feed tolvar/vpn_ip : {} IPs agrégées chargées", count);
    }

    install(std::move(ranges), std::move(exact), Clock::now());
}

void VpnIntel::install(std::vector<std::pair<Ipv4Network, VpnMatch>> ranges,
                       std::unordered_map<std::uint32_t, VpnMatch> exact, Clock::time_point now) {
    auto next = std::make_shared<Db>();
    std::vector<Ipv4Network> networks;
    networks.reserve(ranges.size());
    for (const auto& [network, match] : ranges) networks.push_back(network);
    next->index = FirstMatchRanges(networks);
    next->ranges = std::move(ranges);
    next->exact_index = Ipv4IndexMap(exact.size());
    next->exact.reserve(exact.size());
    for (auto& [address, match] : exact) {
        // The size before the push is the position the match is about to take: 0 for the first
        // address, 1 for the second.
        next->exact_index.insert_or_assign(address, static_cast<std::uint32_t>(next->exact.size()));
        next->exact.push_back(std::move(match));
    }
    auto previous = db_.publish(std::move(next), [&](const Db& db) {
        {
            // Taken inside the list lock; `last_refresh` takes this mutex alone, so the two never
            // nest the other way round.
            std::unique_lock refreshed(refresh_mutex_);
            last_refresh_ = now;
        }
        // Cleared under the list lock: a check that read the old lists has stored its answer by now.
        cache_.clear();
        CVT_INFO(kTarget, "🛡️ VpnDb prête : {} ranges + {} IPs exactes = {} entrées", db.ranges.size(), db.exact.size(),
                 db.ranges.size() + db.exact.size());
    });
    previous.reset();  // outside the lock
}

std::optional<VpnMatch> VpnIntel::check_ip(const boost::asio::ip::address& ip) const {
    if (!ip.is_v4()) return std::nullopt;
    return check_v4(ip.to_v4().to_uint(), Clock::now());
}

std::optional<VpnMatch> VpnIntel::check_v4(std::uint32_t ip, Clock::time_point now) const {
    // The outer optional says whether a live answer was cached, the inner one is that answer, so a
    // remembered miss also skips the lists.
    std::optional<std::optional<VpnMatch>> cached;
    cache_.read(ip, [&](const CacheEntry& e) {
        // Another thread may have stored the entry after this caller read its clock; such an entry
        // counts as age zero. One stored at 10 s serves until just before 70 s.
        const auto age = now > e.at ? now - e.at : Clock::duration::zero();
        if (age < kCacheLife) cached = e.answer;
    });
    if (cached) return *cached;

    return db_.read([&](const Db& db) {
        std::optional<VpnMatch> answer;
        if (const VpnMatch* found = db.find(ip)) answer = *found;
        cache_.insert(ip, CacheEntry{answer, now});
        // Expired answers are swept now and then, so a stream of spoofed addresses cannot grow the
        // cache until the next refresh.
        // A sweep waits for as many stores as the cache held after the previous one, so its cost per
        // store stays constant however large the cache is.
        if (stores_since_sweep_.fetch_add(1, std::memory_order_relaxed) + 1 >=
            sweep_after_.load(std::memory_order_relaxed)) {
            // Reset before the sweep, so stores made during it count towards the next. Two threads
            // may both get here; that costs only a second sweep.
            stores_since_sweep_.store(0, std::memory_order_relaxed);
            cache_.retain(
                [&](const std::uint32_t&, const CacheEntry& e) { return now <= e.at || now - e.at < kCacheLife; });
            // With 20000 answers left the next sweep waits for 20000 stores; with 500 left, for
            // 8192.
            sweep_after_.store(std::max<std::uint64_t>(kStoresPerSweep, cache_.size()), std::memory_order_relaxed);
        }
        return answer;
    });
}

std::optional<VpnMatch> VpnIntel::check_per_packet(const platform::IpAddress& ip) const {
    if (!ip.is_v4()) return std::nullopt;
    if (const VpnMatch* found = db_.current().find(ipv4_value(ip))) return *found;
    return std::nullopt;
}

std::optional<VpnIntel::Clock::time_point> VpnIntel::last_refresh() const {
    std::shared_lock lock(refresh_mutex_);
    return last_refresh_;
}

std::size_t VpnIntel::range_count() const {
    // A range listed twice counts twice, unlike the addresses in `exact_count`.
    return db_.read([](const Db& db) { return db.ranges.size(); });
}

std::size_t VpnIntel::exact_count() const {
    return db_.read([](const Db& db) { return db.exact.size(); });
}

}  // namespace corvantide::threat_intel
