#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/now.hpp"
#include "core/sharded_map.hpp"
#include "platform/http_client.hpp"

namespace corvantide::core {
class BlockingPool;
}

namespace corvantide::threat_intel {

inline constexpr std::string_view kAbuseIpDbBaseUrl = "https://api.abuseipdb.com/api/v2";

struct AbuseIpDbCheck {
    std::string ip;  // as the caller gave it
    std::uint8_t abuse_confidence_score = 0;
    std::optional<std::string> country_code;
    std::optional<std::string> usage_type;
    std::optional<std::string> isp;
    std::optional<std::string> domain;
    bool is_tor = false;
    std::uint64_t total_reports = 0;
    std::uint64_t num_distinct_users = 0;
    std::optional<std::string> last_reported_at;

    friend bool operator==(const AbuseIpDbCheck&, const AbuseIpDbCheck&) = default;
};

// Client of the AbuseIPDB API v2 with a 24 h result cache. The API key travels only in the "Key"
// request header; it is never logged, never put in a URL and never returned.
class AbuseIpDbClient {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kCacheLife{86'400};
    static constexpr std::size_t kCacheBound = 5000;
    static constexpr std::chrono::seconds kTimeout{15};
    // A failed check is not tried again for this long: outside traffic must not spend the key's quota.
    static constexpr std::chrono::seconds kFailureLife{300};

    AbuseIpDbClient(core::BlockingPool& pool, std::optional<std::string> api_key,
                    std::string base_url = std::string(kAbuseIpDbBaseUrl), core::SteadyNow now = &Clock::now,
                    std::size_t cache_bound = kCacheBound);

    // The cached score when the entry is at most 24 h old; never sends anything.
    std::optional<std::uint8_t> cached_score(std::string_view ip) const;

    // Cache first, then GET "{base}/check"; every failure is logged and gives none. Checks of one
    // address share one request: later callers wait for the one in flight and take its answer.
    boost::asio::awaitable<std::optional<AbuseIpDbCheck>> check(std::string ip);

    // Form POST "{base}/report"; the address's new score. An address already reported in the last
    // 24 h is not sent again.
    boost::asio::awaitable<core::Result<std::uint8_t>> report(std::string ip, std::vector<std::uint16_t> categories,
                                                              std::string comment);

    // GET "{base}{path_and_query}" with the client's headers (the block-list route uses it).
    boost::asio::awaitable<core::Result<platform::HttpResponse>> get(std::string path_and_query);

    bool has_key() const noexcept { return api_key_.has_value(); }
    const std::string& base_url() const noexcept { return base_url_; }
    std::size_t cache_size() const { return cache_.size(); }

private:
    struct Cached {
        AbuseIpDbCheck check;
        Clock::time_point at;
    };

    struct InFlight;

    Clock::duration age(Clock::time_point at) const;
    void prune_cache();
    std::optional<AbuseIpDbCheck> cached_check(const std::string& ip) const;
    bool recently_failed(const std::string& ip);
    void remember_failure(const std::string& ip);
    boost::asio::awaitable<std::optional<AbuseIpDbCheck>> fetch_check(const std::string& ip);

    core::BlockingPool& pool_;
    std::optional<std::string> api_key_;
    std::string base_url_;
    core::SteadyNow now_;
    std::size_t cache_bound_;
    platform::HttpHeaders headers_;
    core::ShardedMap<std::string, Cached> cache_;
    core::ShardedMap<std::string, Clock::time_point> reported_;
    core::ShardedMap<std::string, Clock::time_point> failed_;
    core::ShardedMap<std::string, std::shared_ptr<InFlight>> in_flight_;
};

}  // namespace corvantide::threat_intel
