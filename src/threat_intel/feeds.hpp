#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "models/enums.hpp"
#include "platform/http_client.hpp"
#include "threat_intel/store.hpp"

namespace corvantide::core {
class BlockingPool;
}

namespace corvantide::threat_intel {

inline constexpr std::string_view kUserAgent = "Corvantide-Agent/0.1";

inline constexpr std::string_view kSpamhausDropUrl = "https://www.spamhaus.org/drop/drop.txt";
inline constexpr std::string_view kSpamhausEdropUrl = "https://www.spamhaus.org/drop/edrop.txt";
inline constexpr std::string_view kFireholLevel1Url =
    "https://raw.githubusercontent.com/firehol/blocklist-ipsets/master/firehol_level1.netset";
inline constexpr std::string_view kEmergingThreatsUrl =
    "https://rules.emergingthreats.net/blockrules/compromised-ips.txt";
inline constexpr std::string_view kTorExitsUrl = "https://check.torproject.org/torbulkexitlist";

inline constexpr std::string_view kSpamhausSblQueryUrl = "https://www.spamhaus.org/sbl/query/";
inline constexpr std::string_view kFireholReportUrl = "https://iplists.firehol.org/";
inline constexpr std::string_view kEmergingThreatsReportUrl = "https://rules.emergingthreats.net/";
inline constexpr std::string_view kTorReportUrl = "https://www.torproject.org/";

// Download locations of the five block lists; tests point them at a loopback server.
struct FeedUrls {
    std::string spamhaus_drop{kSpamhausDropUrl};
    std::string spamhaus_edrop{kSpamhausEdropUrl};
    std::string firehol_level1{kFireholLevel1Url};
    std::string emerging_threats{kEmergingThreatsUrl};
    std::string tor_exits{kTorExitsUrl};
};

// The fixed attributes every entry of one feed gets.
struct FeedAttributes {
    std::string_view source;
    std::string_view threat_name;
    std::optional<std::string_view> description;  // plain lists only; DROP lists take the SBL id
    std::optional<std::string_view> report_url;
    models::Severity severity;
    models::ThreatCategory category;
    std::uint8_t confidence;
};

const FeedAttributes& spamhaus_drop_feed();
const FeedAttributes& spamhaus_edrop_feed();
const FeedAttributes& firehol_level1_feed();
const FeedAttributes& emerging_threats_feed();
const FeedAttributes& tor_exits_feed();

// Adds the agent's User-Agent to a request about to be sent.
platform::HttpRequest& http_client(platform::HttpRequest& request);

// One GET with the agent's User-Agent and a 30 s limit on the whole exchange; a status outside
// 200..299 is the error "HTTP {status}: {url}"; an answer above `max_bytes` is refused.
boost::asio::awaitable<core::Result<std::string>> fetch_text(core::BlockingPool& pool, std::string url,
                                                             std::size_t max_bytes = 64u << 20);

std::vector<models::IocEntry> parse_drop_list(std::string_view text, std::string_view source,
                                              std::string_view threat_name);
std::vector<models::IocEntry> parse_plain_list(std::string_view text, const FeedAttributes& feed);

// Downloads the five feeds at once and returns their entries in feed order; a failed feed is logged
// and contributes nothing, so the call itself never fails.
boost::asio::awaitable<std::vector<models::IocEntry>> fetch_all_feeds(core::BlockingPool& pool, FeedUrls urls = {});

}  // namespace corvantide::threat_intel
