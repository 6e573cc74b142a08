// GET /api/baseline: the endpoints the behaviour baseline has stored, most often seen first.

#include "api/query.hpp"
#include "api/views/support.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "state/app_state.hpp"

namespace corvantide::api::views {

namespace {

namespace asio = boost::asio;

constexpr std::int64_t kDefaultLimit = 200;
constexpr std::int64_t kMaxLimit = 2000;

constexpr std::string_view kBaselineSql =
    "SELECT process_name, dst_ip, dst_port, protocol, first_seen, last_seen, hit_count, total_bytes, asn, asn_org, "
    "country_code FROM connection_baseline ORDER BY hit_count DESC LIMIT ?";

// Reads one page of the baseline and answers with the rows, the limit applied and their number.
// The column process_name appears under the key process.
asio::awaitable<Response> get_baseline(ViewStore store, RouteContext& ctx) {
    auto query = extract_query<BaselineQuery>(ctx.request);
    if (!query) co_return std::move(query.error());
    // No limit given means 200; a given one is brought into 1 to 2000, so 0 and -5 become 1 and
    // 5000 becomes 2000. The lower bound also keeps a negative value, which SQLite takes as no
    // limit, out of the statement.
    const std::int64_t limit = clamp_i64(query->limit.value_or(kDefaultLimit), 1, kMaxLimit);

    const auto rows = co_await fetch_all(store, kBaselineSql, params_of(limit));
    // The three owner fields stay null when unknown, while the others fall back to an empty text
    // or 0.
    json::Array endpoints = json_rows(rows, [](const db::Row& row) {
        return object_of(
            kv("asn", int_or_null(row, "asn")), kv("asn_org", text_or_null(row, "asn_org")),
            kv("country_code", text_or_null(row, "country_code")), kv("dst_ip", text_or_empty(row, "dst_ip")),
            kv("dst_port", int_or_zero(row, "dst_port")), kv("first_seen", text_or_empty(row, "first_seen")),
            kv("hit_count", int_or_zero(row, "hit_count")), kv("last_seen", text_or_empty(row, "last_seen")),
            kv("process", text_or_empty(row, "process_name")), kv("protocol", text_or_empty(row, "protocol")),
            kv("total_bytes", int_or_zero(row, "total_bytes")));
    });
    // Taken before endpoints is moved into the answer. It counts the rows returned, not those
    // stored: 5000 endpoints read with a limit of 200 give a total of 200.
    const auto total = static_cast<std::int64_t>(endpoints.size());
    co_return json_ok(object_of(kv("baseline", json::Value(std::move(endpoints))), kv("limit", json::Value(limit)),
                                kv("total", json::Value(total))));
}

}  // namespace

std::vector<NamedHandler> baseline_handlers() { return {{"get_baseline", with_handles(view_store, get_baseline)}}; }

}  // namespace corvantide::api::views
