// The stored alerts: one filtered, counted and enriched page for the dashboard, and the export of up
// to 100000 of them as a JSON or CSV file.

#include <string>

#include <fmt/format.h>

#include "api/query.hpp"
#include "api/views/support.hpp"
#include "db/alert_ops.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "state/app_state.hpp"
#include "threat_intel/geoip.hpp"

namespace corvantide::api::views {

namespace {

namespace asio = boost::asio;

constexpr std::int64_t kDefaultLimit = 200;
constexpr std::int64_t kMaxLimit = 1000;
constexpr std::int64_t kExportRows = 100'000;

constexpr std::string_view kCsvHeader =
    "id,timestamp,src_ip,dst_ip,dst_port,protocol,category,severity,threat_name,process_name,process_pid,"
    "country_code,asn,is_vpn,vpn_provider,anomaly_score,baseline_known\n";

// The filter conditions in their fixed order, with the values they bind.
struct Conditions {
    std::string sql;
    db::Params params;
};

Conditions conditions_of(const db::AlertQuery& q) {
    Conditions c;
    if (q.severity) {
        c.sql += " AND severity = ?";
        c.params.emplace_back(*q.severity);
    }
    if (q.category) {
        c.sql += " AND category = ?";
        c.params.emplace_back(*q.category);
    }
    if (q.since) {
        c.sql += " AND ts >= ?";
        c.params.emplace_back(*q.since);
    }
    if (q.min_anomaly_score) {
        c.sql += " AND anomaly_score >= ?";
        c.params.emplace_back(*q.min_anomaly_score);
    }
    return c;
}

void enrich(json::Value& alert, const threat_intel::GeoIp* geoip) {
    json::Object* object = alert.as_object();
    if (object == nullptr) return;
    const auto geo = dst_geo(*object, geoip);
    if (!geo) return;
    object->insert_or_assign("asn_org", json::value_or_null(geo->asn_org));
    add_vendor_keys(*object, geo->asn_org, true);
}

asio::awaitable<Response> list_threat_alerts(RouteContext& ctx) {
    auto query = extract_query<ThreatAlertsQuery>(ctx.request);
    if (!query) co_return std::move(query.error());
    db::AlertQuery filter;
    filter.severity = query->severity;
    filter.category = query->category;
    filter.since = query->since;
    filter.min_anomaly_score = query->min_score;
    // A negative page size lists nothing rather than everything (the query reads it as no limit).
    filter.limit = query->limit ? clamp_i64(*query->limit, 0, kMaxLimit) : kDefaultLimit;
    filter.offset = query->offset.value_or(0);

    json::Array alerts;
    if (ctx.state.db) {
        if (auto listed = co_await db::query_threat_alerts(*ctx.state.db, filter)) alerts = std::move(*listed);
    }

    auto where = conditions_of(filter);
    std::int64_t total = 0;
    auto counted = co_await fetch_optional(
        ctx.state, "SELECT COUNT(*) as cnt FROM threat_alerts WHERE 1=1" + where.sql, std::move(where.params));
    if (counted && *counted) {
        if (const db::Value* cnt = (*counted)->get("cnt"); cnt && cnt->as_int()) total = *cnt->as_int();
    }

    const threat_intel::GeoIp* geoip = ctx.state.geoip.get();
    for (auto& alert : alerts) enrich(alert, geoip);
    co_return json_ok(object_of(kv("alerts", json::Value(std::move(alerts))),
                                kv("limit", json::Value(filter.limit)),
                                kv("offset", json::Value(filter.offset)),
                                kv("total", json::Value(total))));
}

}  // namespace

void append_csv_field(std::string& out, std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void append_csv_line(std::string& out, const json::Value& alert) {
    auto text = [&](std::string_view key) {
        const json::Value* v = alert.find(key);
        const std::string* s = v ? v->as_string() : nullptr;
        return s ? std::string_view(*s) : std::string_view();
    };
    auto integer = [&](std::string_view key) {
        const json::Value* v = alert.find(key);
        auto i = v ? v->as_i64() : std::nullopt;
        if (!i && v && v->as_u64()) return fmt::format("{}", *v->as_u64());
        return fmt::format("{}", i.value_or(0));
    };
    auto flag = [&](std::string_view key) {
        const json::Value* v = alert.find(key);
        const bool* b = v ? v->as_bool() : nullptr;
        return std::string_view(b && *b ? "true" : "false");
    };
    const std::array<std::string, 17> fields{
        integer("id"),
        std::string(text("timestamp")),
        std::string(text("src_ip")),
        std::string(text("dst_ip")),
        integer("dst_port"),
        std::string(text("protocol")),
        std::string(text("category")),
        std::string(text("severity")),
        std::string(text("threat_name")),
        std::string(text("process")),
        integer("process_pid"),
        std::string(text("country_code")),
        integer("asn"),
        std::string(flag("is_vpn")),
        std::string(text("vpn_provider")),
        integer("anomaly_score"),
        std::string(flag("baseline_known")),
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) out += ',';
        append_csv_field(out, fields[i]);
    }
    out += '\n';
}

namespace {

// The file body built row by row on the database's own thread: no list of every alert is ever held.
core::Result<std::string> export_text(db::Connection& c, const db::AlertQuery& filter, bool csv) {
    auto where = conditions_of(filter);
    const std::string sql = "SELECT * FROM threat_alerts WHERE 1=1" + where.sql + " ORDER BY ts DESC LIMIT ? OFFSET ?";
    where.params.emplace_back(filter.limit);
    where.params.emplace_back(filter.offset);
    auto stmt = c.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = (*stmt)->bind(where.params); !st) return std::unexpected(st.error());

    std::string out = csv ? std::string(kCsvHeader) : std::string("[");
    bool first = true;
    while (true) {
        auto more = (*stmt)->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        const json::Value alert = db::alert_from_row((*stmt)->row());
        if (csv) {
            append_csv_line(out, alert);
            continue;
        }
        // Each object indented one level deeper than its own pretty text, as inside the array.
        out += first ? "\n" : ",\n";
        first = false;
        const std::string pretty = json::to_pretty_text(alert);
        out += "  ";
        for (char ch : pretty) {
            out += ch;
            if (ch == '\n') out += "  ";
        }
    }
    if (!csv) out += first ? "]" : "\n]";
    return out;
}

asio::awaitable<Response> export_alerts(RouteContext& ctx) {
    auto query = extract_query<QueryMap>(ctx.request);
    if (!query) co_return std::move(query.error());
    auto get = [&](const char* key) { return query_value(*query, key); };
    db::AlertQuery filter;
    filter.severity = get("severity");
    filter.category = get("category");
    filter.since = get("since");
    if (auto score = get("min_score")) {
        if (auto v = parse_i64(*score)) filter.min_anomaly_score = *v;
    }
    filter.limit = kExportRows;
    filter.offset = 0;
    const bool csv = get("format") == std::optional<std::string>("csv");

    auto job = [filter, csv](db::Connection& c) { return export_text(c, filter, csv); };
    if (!ctx.state.db) co_return Response::text(500, "DB error: no database");
    auto text = co_await ctx.state.db->pool->run(std::move(job));
    if (!text) co_return Response::text(500, fmt::format("DB error: {}", text.error().message()));
    Response r = Response::json(200, std::move(*text));
    if (csv) {
        r.set_header("Content-Type", "text/csv");
        r.add_header("Content-Disposition", "attachment; filename=corvantide_alerts.csv");
    } else {
        r.add_header("Content-Disposition", "attachment; filename=corvantide_alerts.json");
    }
    co_return r;
}

}  // namespace

std::vector<NamedHandler> alert_handlers() {
    return {
        {"list_threat_alerts", list_threat_alerts},
        {"export_alerts", export_alerts},
    };
}

}  // namespace corvantide::api::views
