// GET /api/connections: finished connections, row by row or grouped by process and remote
// endpoint, each destination enriched with its location and network owner.

#include "api/query.hpp"
#include "api/views/support.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/view_reads.hpp"
#include "state/app_state.hpp"
#include "threat_intel/geoip.hpp"

namespace corvantide::api::views {

namespace {

namespace asio = boost::asio;

constexpr std::int64_t kDefaultLimit = 200;
constexpr std::int64_t kMaxLimit = 2000;

constexpr std::string_view kRawSql = "SELECT * FROM connections ORDER BY id DESC LIMIT ?";

json::Object raw_row(const db::Row& row) {
    return object_of(kv("src_ip", text_or_empty(row, "src_ip")),
                     kv("dst_ip", text_or_empty(row, "dst_ip")),
                     kv("src_port", int_or_zero(row, "src_port")),
                     kv("dst_port", int_or_zero(row, "dst_port")),
                     kv("protocol", text_or_empty(row, "protocol")),
                     kv("process", text_or_empty(row, "process_name")),
                     kv("bytes_sent", int_or_zero(row, "bytes_sent")),
                     kv("bytes_recv", int_or_zero(row, "bytes_recv")),
                     kv("started_at", text_or_empty(row, "started_at")),
                     kv("ended_at", text_or_empty(row, "ended_at")));
}

json::Object aggregated_row(const db::Row& row) {
    return object_of(kv("process", text_or_empty(row, "process_name")),
                     kv("dst_ip", text_or_empty(row, "dst_ip")),
                     kv("dst_port", int_or_zero(row, "dst_port")),
                     kv("protocol", text_or_empty(row, "protocol")),
                     kv("conn_count", int_or_zero(row, "conn_count")),
                     kv("bytes_sent", int_or_zero(row, "total_sent")),
                     kv("bytes_recv", int_or_zero(row, "total_recv")),
                     kv("first_seen", text_or_empty(row, "first_seen")),
                     kv("last_seen", text_or_empty(row, "last_seen")));
}

void enrich(json::Object& object, const threat_intel::GeoIp* geoip) {
    const auto geo = dst_geo(object, geoip);
    if (!geo) return;
    object.insert_or_assign("country", json::value_or_null(geo->country_code));
    object.insert_or_assign("asn", json::value_or_null(geo->asn));
    object.insert_or_assign("asn_org", json::value_or_null(geo->asn_org));
    add_vendor_keys(object, geo->asn_org, false);
}

asio::awaitable<Response> list_connections(RouteContext& ctx) {
    auto query = extract_query<ConnectionsQuery>(ctx.request);
    if (!query) co_return std::move(query.error());
    const std::int64_t limit = query->limit ? clamp_i64(*query->limit, 1, kMaxLimit) : kDefaultLimit;
    const bool raw = query->raw.value_or(false);

    // The groups are found from the newest activity backwards instead of by grouping every row.
    core::Result<std::vector<db::Row>> fetched = core::fail("no database");
    if (raw) {
        fetched = co_await fetch_all(ctx.state, kRawSql, params_of(limit));
    } else if (db::ConnectionPool* pool = read_pool(ctx.state)) {
        auto job = [limit](db::Connection& c) { return db::newest_connection_groups(c, limit); };
        fetched = co_await pool->run(std::move(job));
    }
    const threat_intel::GeoIp* geoip = ctx.state.geoip.get();
    json::Array rows = json_rows(fetched, [raw, geoip](const db::Row& row) {
        json::Object object = raw ? raw_row(row) : aggregated_row(row);
        enrich(object, geoip);
        return object;
    });
    co_return json_ok(object_of(kv("connections", json::Value(std::move(rows))),
                                kv("limit", json::Value(limit)),
                                kv("mode", json::Value(raw ? "raw" : "aggregated"))));
}

}  // namespace

std::vector<NamedHandler> connection_handlers() {
    return {{"list_connections", list_connections}};
}

}  // namespace corvantide::api::views
