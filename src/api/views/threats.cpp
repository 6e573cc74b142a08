// The indicator views: the stored indicators page by page, everything known offline about one
// address, and an immediate feed refresh.

#include <boost/asio/this_coro.hpp>

#include "api/query.hpp"
#include "api/views/support.hpp"
#include "core/log.hpp"
#include "core/spawn.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "models/enums.hpp"
#include "state/app_state.hpp"
#include "threat_intel/geoip.hpp"
#include "threat_intel/threat_intel.hpp"

namespace corvantide::api::views {

namespace {

namespace asio = boost::asio;

// What this family of handlers works on.
struct ThreatViews {
    ViewStore store;
    std::shared_ptr<threat_intel::GeoIp> geoip;
    std::shared_ptr<threat_intel::ThreatIntel> threat_intel;
};

ThreatViews threat_views(const state::AppState& state) { return {view_store(state), state.geoip, state.threat_intel}; }

constexpr std::string_view kTarget = "corvantide_agent::api";
constexpr std::int64_t kDefaultLimit = 100;
// Upper bound for a page size the client asks for: 5000 becomes 1000, while an absent limit gives
// kDefaultLimit, 100.
constexpr std::int64_t kMaxLimit = 1000;

// Severity ranks critical above high above medium above low; any other stored text comes last.
constexpr std::string_view kOrderAndPage =
    " ORDER BY CASE severity WHEN 'critical' THEN 4 WHEN 'high' THEN 3 WHEN 'medium' THEN 2 WHEN 'low' THEN 1 "
    "ELSE 0 END DESC, confidence DESC LIMIT ? OFFSET ?";

// The fields are named one by one although the query selects every column, so a column added to
// the table reaches clients only once it is added here too.
json::Value indicator_row(const db::Row& row) {
    return object_of(
        kv("actor", text_or_null(row, "actor")), kv("asn", int_or_null(row, "asn")),
        kv("asn_org", text_or_null(row, "asn_org")), kv("category", text_or_empty(row, "category")),
        kv("confidence", int_or_zero(row, "confidence")), kv("country_code", text_or_null(row, "country_code")),
        kv("description", text_or_null(row, "description")), kv("ip_or_cidr", text_or_empty(row, "ip_or_cidr")),
        kv("last_seen", text_or_empty(row, "last_seen")), kv("report_url", text_or_null(row, "report_url")),
        kv("severity", text_or_empty(row, "severity")), kv("source", text_or_empty(row, "source")),
        kv("threat_name", text_or_null(row, "threat_name")));
}

// Builds one statement out of the filters present. Values are bound, never joined into the SQL,
// and the placeholders are positional: each piece of SQL and its parameter must be appended in the
// same order. With a category and a search the parameters are category, pattern three times,
// limit, offset, for six question marks.
asio::awaitable<Response> list_threats(ThreatViews h, RouteContext& ctx) {
    auto query = extract_query<ThreatListQuery>(ctx.request);
    // The error of a failed parse is itself the response to send.
    if (!query) co_return std::move(query.error());
    // A negative page size lists nothing rather than everything (SQLite reads LIMIT -1 as no limit).
    const std::int64_t limit = query->limit ? clamp_i64(*query->limit, 0, kMaxLimit) : kDefaultLimit;
    // A negative offset is bound as it came: SQLite reads it as 0, while the answer repeats the
    // client's number.
    const std::int64_t offset = query->offset.value_or(0);

    // The always-true condition lets each filter start with AND, whether or not another came
    // before it.
    std::string sql = "SELECT * FROM threat_intel WHERE 1=1";
    db::Params params;
    if (query->category) {
        sql += " AND category = ?";
        params.emplace_back(*query->category);
    }
    if (query->severity) {
        sql += " AND severity = ?";
        params.emplace_back(*query->severity);
    }
    if (query->search) {
        sql += " AND (ip_or_cidr LIKE ? OR threat_name LIKE ? OR actor LIKE ?)";
        // One pattern serves three placeholders, so it is bound three times; the search "apt"
        // becomes "%apt%" and matches anywhere in the text of any of the three columns.
        const std::string pattern = "%" + *query->search + "%";
        for (int i = 0; i < 3; ++i) params.emplace_back(pattern);
    }
    sql += kOrderAndPage;
    params.emplace_back(limit);
    params.emplace_back(offset);

    const auto rows = co_await fetch_all(h.store, sql, std::move(params));
    json::Array threats = json_rows(rows, indicator_row);
    // The limit sent back is the value after clamping, so a client can see the page size really
    // used.
    co_return json_ok(object_of(kv("limit", json::Value(limit)), kv("offset", json::Value(offset)),
                                kv("threats", json::Value(std::move(threats)))));
}

asio::awaitable<Response> lookup_threat_ip(ThreatViews h, RouteContext& ctx) {
    auto ip = parse_ip(ctx.param_text);
    if (!ip) {
        co_return json_ok(object_of(kv("error", json::Value("invalid IP")), kv("ip", json::Value(ctx.param_text))));
    }
    const auto& intel = h.threat_intel;
    std::optional<threat_intel::ThreatMatch> match;
    // The feed store is tested as well as its owner; when either is missing, match stays empty
    // just as for an address that is not listed.
    if (intel && intel->store()) match = intel->store()->lookup(*ip);
    threat_intel::GeoInfo geo;
    if (h.geoip) geo = h.geoip->lookup(*ip);

    json::Value threat;
    if (match) {
        threat = object_of(kv("actor", json::value_or_null(match->actor)),
                           kv("category", json::Value(models::to_text(match->category))),
                           kv("confidence", json::Value(match->confidence)), kv("ip", json::Value(match->ip)),
                           kv("matched_entry", json::Value(match->matched_cidr)),
                           kv("severity", json::Value(models::to_text(match->severity))),
                           kv("source", json::Value(match->source)),
                           kv("threat_name", json::value_or_null(match->threat_name)));
    }
    // The keys are present whether or not anything was found: an empty geo field becomes null, and
    // threat keeps its default value without a match. The ip key repeats the text of the request,
    // not a normalised form.
    json::Object answer{
        {"geo",
         object_of(kv("asn", json::value_or_null(geo.asn)), kv("asn_org", json::value_or_null(geo.asn_org)),
                   kv("city", json::value_or_null(geo.city)), kv("continent", json::value_or_null(geo.continent)),
                   kv("country_code", json::value_or_null(geo.country_code)),
                   kv("country_name", json::value_or_null(geo.country_name)),
                   kv("latitude", json::value_or_null(geo.latitude)),
                   kv("longitude", json::value_or_null(geo.longitude)))},
        {"ip", json::Value(ctx.param_text)},
        {"threat", std::move(threat)},
    };
    add_vendor_keys(answer, geo.asn_org, true);
    // Gives the vendor_match value a second key. add_vendor_keys has to run first, because the
    // object built above does not hold vendor_match yet.
    answer.insert_or_assign("trusted_match", answer.at("vendor_match"));
    co_return json_ok(json::Value(std::move(answer)));
}

// Owns a share of the ThreatIntel, so the refresh can outlast the request that started it. The
// count or the error only reaches the log.
asio::awaitable<void> api_refresh_threats_task(std::shared_ptr<threat_intel::ThreatIntel> intel) {
    auto count = co_await intel->refresh_feeds();
    if (count) {
        CVT_INFO(kTarget, "Refresh manuel: {} IOCs", *count);
    } else {
        CVT_ERROR(kTarget, "Refresh manuel échoué: {}", count.error().message());
    }
}

asio::awaitable<Response> refresh_threats(ThreatViews h, RouteContext&) {
    if (h.threat_intel) {
        auto ex = co_await asio::this_coro::executor;
        core::spawn(ex, api_refresh_threats_task(h.threat_intel));
    }
    co_return json_ok(object_of(kv("status", json::Value("refreshing"))));
}

}  // namespace

std::vector<NamedHandler> threat_handlers() {
    return {
        {"list_threats", with_handles(threat_views, list_threats)},
        {"lookup_threat_ip", with_handles(threat_views, lookup_threat_ip)},
        {"refresh_threats", with_handles(threat_views, refresh_threats)},
    };
}

}  // namespace corvantide::api::views
