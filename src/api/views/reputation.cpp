// AbuseIPDB (client state, address check, report, block list) and the VPN address check.

#include <fmt/format.h>

#include "api/body.hpp"
#include "api/query.hpp"
#include "api/views/support.hpp"
#include "core/unicode_space.hpp"
#include "json/value.hpp"
#include "models/api_bodies.hpp"
#include "state/app_state.hpp"
#include "threat_intel/threat_intel.hpp"

namespace corvantide::api::views {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kNotConfigured = "AbuseIPDB not configured";
constexpr std::string_view kInvalidIp = "invalid IP";
// Used only when a report names no category of its own.
constexpr std::uint16_t kDefaultCategory = 14;
constexpr std::string_view kDefaultComment = "Detected by Corvantide Agent automated threat detection";
// The bound is inclusive: a score of 25 is marked suspicious, 24 is not.
constexpr std::uint8_t kSuspiciousScore = 25;

// Reports whether a client exists, without contacting the service. Missing threat intelligence and
// a missing AbuseIPDB client look the same to the caller: "disabled".
asio::awaitable<Response> abuseipdb_status(std::shared_ptr<threat_intel::ThreatIntel> intel, RouteContext&) {
    const bool configured = intel && intel->abuse();
    co_return json_ok(object_of(kv("configured", json::Value(configured)),
                                kv("status", json::Value(configured ? "active" : "disabled"))));
}

// Gives a borrowed pointer, or null when either the threat intelligence object or its client is
// absent. The handlers take the shared_ptr by value, so their coroutine frames keep the
// ThreatIntel object alive across each co_await on the client.
threat_intel::AbuseIpDbClient* client_of(const std::shared_ptr<threat_intel::ThreatIntel>& intel) {
    return intel ? intel->abuse().get() : nullptr;
}

// The body (or query) is read before the handler looks at the client: a request the extractor refuses
// gets the extractor's answer whether or not a key is configured.
asio::awaitable<Response> abuseipdb_check(std::shared_ptr<threat_intel::ThreatIntel> intel, RouteContext& ctx) {
    auto body = extract_json<models::AbuseIpDbCheckBody>(ctx.request);
    if (!body) co_return std::move(body.error());
    auto* client = client_of(intel);
    if (client == nullptr) co_return Response::text(503, std::string(kNotConfigured));
    // The trimmed copy is what gets validated, sent and echoed in the no_data answer, so
    // surrounding white space in the body does no harm and the three uses cannot differ.
    const std::string ip(core::trim_unicode_space(body->ip));
    // Only an address goes to the service: any other text would become part of its request.
    if (!parse_ip(ip)) co_return Response::text(400, std::string(kInvalidIp));
    auto result = co_await client->check(ip);
    // A check without a result is answered as a success whose status is "no_data", not as an HTTP
    // error. Clients tell the two apart by that key, which the full answer below does not have.
    if (!result) co_return json_ok(object_of(kv("ip", json::Value(ip)), kv("status", json::Value("no_data"))));
    co_return json_ok(object_of(kv("abuse_confidence_score", json::Value(result->abuse_confidence_score)),
                                kv("country_code", json::value_or_null(result->country_code)),
                                kv("domain", json::value_or_null(result->domain)), kv("ip", json::Value(result->ip)),
                                kv("is_suspicious", json::Value(result->abuse_confidence_score >= kSuspiciousScore)),
                                kv("is_tor", json::Value(result->is_tor)), kv("isp", json::value_or_null(result->isp)),
                                kv("last_reported_at", json::value_or_null(result->last_reported_at)),
                                kv("num_distinct_users", json::Value(result->num_distinct_users)),
                                kv("total_reports", json::Value(result->total_reports)),
                                kv("usage_type", json::value_or_null(result->usage_type))));
}

// Submits one address to the service and answers with the score that comes back. Unlike the check,
// a failed call becomes a 502 carrying the error's message, so the caller knows the report was not
// confirmed.
asio::awaitable<Response> abuseipdb_report(std::shared_ptr<threat_intel::ThreatIntel> intel, RouteContext& ctx) {
    auto body = extract_json<models::AbuseIpDbReportBody>(ctx.request);
    if (!body) co_return std::move(body.error());
    auto* client = client_of(intel);
    if (client == nullptr) co_return Response::text(503, std::string(kNotConfigured));
    if (!parse_ip(body->ip)) co_return Response::text(400, std::string(kInvalidIp));
    std::vector<std::uint16_t> categories = body->categories;
    // The service call is given at least one category: an empty list in the body becomes the
    // default one, while a list with entries is passed on as it came.
    if (categories.empty()) categories.push_back(kDefaultCategory);
    std::string comment = body->comment.empty() ? std::string(kDefaultComment) : body->comment;
    auto score = co_await client->report(body->ip, std::move(categories), std::move(comment));
    if (!score) co_return Response::text(502, fmt::format("AbuseIPDB report failed: {}", score.error().message()));
    co_return json_ok(object_of(kv("ip", json::Value(body->ip)), kv("new_abuse_confidence_score", json::Value(*score)),
                                kv("status", json::Value("reported"))));
}

// Turns the service's raw reply into the rows of the block list answer. An error returned here
// ends up in the 502 text of abuseipdb_blacklist.
core::Result<json::Array> blacklist_entries(const platform::HttpResponse& reply) {
    // Tested ahead of the general range check, which would also catch 429 but report it as a plain
    // HTTP error with the reply's body.
    if (reply.status == 429) return core::fail("AbuseIPDB rate-limited (429) on blacklist");
    if (reply.status < 200 || reply.status > 299) {
        return core::fail(fmt::format("AbuseIPDB blacklist HTTP error: {}", reply.body));
    }
    auto doc = json::parse(reply.body);
    if (!doc) return std::unexpected(doc.error());
    json::Array entries;
    const json::Value* data = doc->find("data");
    // A well-formed document without a "data" array counts as an empty list, not as a failure;
    // only text that does not parse is an error.
    if (data == nullptr || data->as_array() == nullptr) return entries;
    for (const auto& item : *data->as_array()) {
        const json::Value* ip = item.find("ipAddress");
        // An entry is useless without its address, so it is dropped and the others are kept. The
        // list can thus be shorter than the one the service sent.
        if (ip == nullptr || ip->as_string() == nullptr) continue;
        const json::Value* score = item.find("abuseConfidenceScore");
        const json::Value* country = item.find("countryCode");
        // Only a number parsed as unsigned is taken. A score that is missing, negative, fractional
        // or written as a string such as "90" is listed as 0, and the entry itself is kept.
        auto score_value = score && score->kind() == json::Value::Kind::Unsigned ? score->as_u64() : std::nullopt;
        entries.emplace_back(object_of(
            kv("abuse_confidence_score", json::Value(score_value.value_or(0))),
            kv("country_code", country && country->as_string() ? json::Value(*country->as_string()) : json::Value()),
            kv("ip_address", json::Value(*ip->as_string()))));
    }
    return entries;
}

asio::awaitable<Response> abuseipdb_blacklist(std::shared_ptr<threat_intel::ThreatIntel> intel, RouteContext& ctx) {
    auto query = extract_query<BlacklistQuery>(ctx.request);
    if (!query) co_return std::move(query.error());
    auto* client = client_of(intel);
    if (client == nullptr) co_return Response::text(503, std::string(kNotConfigured));
    auto reply = co_await client->get(
        fmt::format("/blacklist?confidenceMinimum={}&limit={}", query->confidence_minimum, query->limit));
    // Failing to get a reply and getting an unusable one are folded into a single Result, so that
    // one branch below answers 502 for both.
    core::Result<json::Array> entries = reply ? blacklist_entries(*reply)
                                              : core::Result<json::Array>(std::unexpected(reply.error()));
    if (!entries) {
        co_return Response::text(502, fmt::format("AbuseIPDB blacklist failed: {}", entries.error().message()));
    }
    // Counted before the entries are moved into the answer, because the arguments of the call
    // below may be evaluated in any order. It is the number of rows listed, which may differ from
    // the requested limit.
    const auto count = static_cast<std::uint64_t>(entries->size());
    co_return json_ok(object_of(kv("confidence_minimum", json::Value(query->confidence_minimum)),
                                kv("count", json::Value(count)), kv("entries", json::Value(std::move(*entries)))));
}

// Looks the address up through the VPN checker held by the threat intelligence object; nothing is
// awaited.
asio::awaitable<Response> vpn_check(std::shared_ptr<threat_intel::ThreatIntel> intel, RouteContext& ctx) {
    auto query = extract_query<VpnCheckQuery>(ctx.request);
    if (!query) co_return std::move(query.error());
    // Stays false unless the checker finds a match, so false also covers text that is no address
    // and an agent running without a VPN checker. None of these cases is an error to the caller.
    bool is_vpn = false;
    auto ip = parse_ip(query->ip);
    if (ip && intel && intel->vpn()) {
        is_vpn = intel->vpn()->check_ip(*ip).has_value();
    }
    // The address is echoed as the query gave it, not in the parsed form, so a client can match
    // the answer to its request.
    co_return json_ok(object_of(kv("ip", json::Value(query->ip)), kv("is_vpn", json::Value(is_vpn))));
}

}  // namespace

std::vector<NamedHandler> reputation_handlers() {
    return {
        {"abuseipdb_status", with_handles(&state::AppState::threat_intel, abuseipdb_status)},
        {"abuseipdb_check", with_handles(&state::AppState::threat_intel, abuseipdb_check)},
        {"abuseipdb_report", with_handles(&state::AppState::threat_intel, abuseipdb_report)},
        {"abuseipdb_blacklist", with_handles(&state::AppState::threat_intel, abuseipdb_blacklist)},
        {"vpn_check", with_handles(&state::AppState::threat_intel, vpn_check)},
    };
}

}  // namespace corvantide::api::views
