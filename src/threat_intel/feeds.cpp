/*
 * Downloads five public block lists at the same time and turns their lines into one vector of
 * IocEntry values. fetch_all_feeds starts a job per list; each job gets the text through
 * fetch_text and passes it to the parser for its format, with the constant attributes of its feed.
 * Errors travel as Result values, so a list that fails is logged and skipped while the others
 * still count. The parsers do no network work and can be used on any text.
 */
#include "threat_intel/feeds.hpp"

#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "threat_intel/ip_ranges.hpp"

namespace corvantide::threat_intel {
namespace {

constexpr std::string_view kTarget = "corvantide_agent::threat_intel::feeds";
constexpr std::chrono::seconds kFetchTimeout{30};

using models::Severity;
using models::ThreatCategory;

// The fields are set by position: source, threat name, description, report URL, severity,
// category, confidence. Description and report URL have the same type, so swapping them would
// still compile. Both are empty here because parse_drop_list fills them from each line.
constexpr FeedAttributes kDrop{"spamhaus_drop",
                               "Spamhaus DROP (hijacked)",
                               std::nullopt,
                               std::nullopt,
                               Severity::High,
                               ThreatCategory::MalwareC2,
                               95};
constexpr FeedAttributes kEdrop{"spamhaus_edrop",
                                "Spamhaus EDROP (extended)",
                                std::nullopt,
                                std::nullopt,
                                Severity::High,
                                ThreatCategory::MalwareC2,
                                95};
constexpr FeedAttributes kFirehol{"firehol_level1",
                                  "FireHOL Level 1",
                                  "Aggregated blocklist (level 1 - high confidence)",
                                  kFireholReportUrl,
                                  Severity::High,
                                  ThreatCategory::Compromised,
                                  90};
constexpr FeedAttributes kEmerging{"emerging_threats",
                                   "Emerging Threats - Compromised",
                                   std::nullopt,
                                   kEmergingThreatsReportUrl,
                                   Severity::Medium,
                                   ThreatCategory::Compromised,
                                   75};
constexpr FeedAttributes kTor{"tor_exits",
                              "Tor Exit Node",
                              "Tor network exit - anonymization",
                              kTorReportUrl,
                              Severity::Low,
                              ThreatCategory::TorExit,
                              100};

// Copies the text, since an entry owns its strings. An absent value stays absent and does not
// become an empty string.
std::optional<std::string> owned(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    return std::string(*v);
}

using FeedResult = core::Result<std::vector<models::IocEntry>>;

// The feed is held by reference across the download, so it must outlive the job; the constants
// above last for the whole program.
boost::asio::awaitable<FeedResult> drop_job(core::BlockingPool& pool, std::string url, const FeedAttributes& feed) {
    auto text = co_await fetch_text(pool, std::move(url));
    if (!text) co_return std::unexpected(text.error());
    co_return parse_drop_list(*text, feed.source, feed.threat_name);
}

// Same path as drop_job, but the parser takes the whole attribute set because these lists carry no
// details of their own.
boost::asio::awaitable<FeedResult> plain_job(core::BlockingPool& pool, std::string url, const FeedAttributes& feed) {
    auto text = co_await fetch_text(pool, std::move(url));
    if (!text) co_return std::unexpected(text.error());
    co_return parse_plain_list(*text, feed);
}

}  // namespace

const FeedAttributes& spamhaus_drop_feed() { return kDrop; }
const FeedAttributes& spamhaus_edrop_feed() { return kEdrop; }
const FeedAttributes& firehol_level1_feed() { return kFirehol; }
const FeedAttributes& emerging_threats_feed() { return kEmerging; }
const FeedAttributes& tor_exits_feed() { return kTor; }

// Changes the request it is given and returns that same object; it does not create a client.
platform::HttpRequest& http_client(platform::HttpRequest& request) {
    request.headers.emplace_back("User-Agent", std::string(kUserAgent));
    return request;
}

boost::asio::awaitable<core::Result<std::string>> fetch_text(core::BlockingPool& pool, std::string url,
                                                             std::size_t max_bytes) {
    // The URL is copied, not moved, because the error message below still needs it after the
    // request has been handed over.
    platform::HttpRequest request{.url = url, .timeout = kFetchTimeout, .max_body_bytes = max_bytes};
    http_client(request);
    auto response = co_await platform::http_send_async(pool, std::move(request));
    if (!response) co_return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299) {
        co_return core::fail(fmt::format("HTTP {}: {}", platform::http_status_text(response->status), url));
    }
    // The body is a member of the response, so without the explicit move it would be copied.
    co_return std::move(response->body);
}

std::vector<models::IocEntry> parse_drop_list(std::string_view text, std::string_view source,
                                              std::string_view threat_name) {
    std::vector<models::IocEntry> out;
    for_each_line(text, [&](std::string_view raw) {
        const std::string_view line = trim_unicode_space(raw);
        if (line.empty() || line.front() == ';') return;
        const auto semi = line.find(';');
        // Without a semicolon, find() returns npos and substr takes the whole line, so a bare
        // network still becomes an entry, with no description or report URL.
        const std::string_view indicator = trim_unicode_space(line.substr(0, semi));
        if (indicator.empty()) return;
        std::optional<std::string> sbl;
        if (semi != std::string_view::npos) {
            std::string_view rest = line.substr(semi + 1);
            // Stops at a second semicolon, so only the first field after the indicator is kept.
            sbl = std::string(trim_unicode_space(rest.substr(0, rest.find(';'))));
        }
        models::IocEntry e;
        e.ip_or_cidr = std::string(indicator);
        e.source = std::string(source);
        e.threat_name = std::string(threat_name);
        // The URL has to be built before the next line moves the reference away.
        if (sbl) e.report_url = std::string(kSpamhausSblQueryUrl) + *sbl;
        e.description = std::move(sbl);
        // The signature carries only the source and threat name, so these three values are written
        // here. They equal those of kDrop and kEdrop, and a change in one place needs the same
        // change in the other.
        e.severity = Severity::High;
        e.category = ThreatCategory::MalwareC2;
        e.confidence = 95;
        out.push_back(std::move(e));
    });
    return out;
}

// Each line that is neither blank nor starts with "#" becomes one entry, trimmed but not checked
// to be an address. Everything else in the entry comes from the feed, so entries of one list
// differ only in ip_or_cidr.
std::vector<models::IocEntry> parse_plain_list(std::string_view text, const FeedAttributes& feed) {
    std::vector<models::IocEntry> out;
    for_each_line(text, [&](std::string_view raw) {
        const std::string_view line = trim_unicode_space(raw);
        if (line.empty() || line.front() == '#') return;
        models::IocEntry e;
        e.ip_or_cidr = std::string(line);
        e.source = std::string(feed.source);
        e.threat_name = std::string(feed.threat_name);
        e.description = owned(feed.description);
        e.report_url = owned(feed.report_url);
        e.severity = feed.severity;
        e.category = feed.category;
        e.confidence = feed.confidence;
        out.push_back(std::move(e));
    });
    return out;
}

boost::asio::awaitable<std::vector<models::IocEntry>> fetch_all_feeds(core::BlockingPool& pool, FeedUrls urls) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The && operator runs the jobs concurrently and waits for all of them. A job that returns an
    // error does not disturb the others, whereas an exception would cancel them and leave this
    // function. The results form one flat tuple in operand order, which the indices below must
    // follow.
    auto results = co_await (drop_job(pool, urls.spamhaus_drop, kDrop) && drop_job(pool, urls.spamhaus_edrop, kEdrop) &&
                             plain_job(pool, urls.firehol_level1, kFirehol) &&
                             plain_job(pool, urls.emerging_threats, kEmerging) &&
                             plain_job(pool, urls.tor_exits, kTor));
    std::vector<models::IocEntry> all;
    auto take = [&](const FeedAttributes& feed, FeedResult& result) {
        if (!result) {
            CVT_WARN(kTarget, "Feed {} a échoué: {}", feed.source, result.error().message());
            return;
        }
        CVT_INFO(kTarget, "Feed {}: {} entrées", feed.source, result->size());
        // The entries are moved, as the strings of large lists would be costly to copy.
        all.insert(all.end(), std::make_move_iterator(result->begin()), std::make_move_iterator(result->end()));
        result->clear();
    };
    // The order of these calls fixes the order of the output, whichever download ends first. An
    // address found in two lists appears twice, once per source, and if every feed fails the
    // vector is empty.
    take(kDrop, std::get<0>(results));
    take(kEdrop, std::get<1>(results));
    take(kFirehol, std::get<2>(results));
    take(kEmerging, std::get<3>(results));
    take(kTor, std::get<4>(results));
    co_return all;
}

}  // namespace corvantide::threat_intel
