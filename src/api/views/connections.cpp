// GET /api/connections: finished connections, row by row or grouped by process and remote
// endpoint, each destination enriched with its location and network owner.

#include <fmt/format.h>

#include "api/query.hpp"
#include "api/views/support.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/read_memo.hpp"
#include "db/view_reads.hpp"
#include "state/app_state.hpp"
#include "json/writer.hpp"
#include "threat_intel/geoip.hpp"

namespace corvantide::api::views {

namespace {

namespace asio = boost::asio;

// What this family of handlers works on.
struct ConnectionViews {
    ViewStore store;
    std::shared_ptr<threat_intel::GeoIp> geoip;
};

ConnectionViews connection_views(const state::AppState& state) { return {view_store(state), state.geoip}; }

constexpr std::int64_t kDefaultLimit = 200;
constexpr std::int64_t kMaxLimit = 2000;

constexpr std::string_view kRawSql = "SELECT * FROM connections ORDER BY id DESC LIMIT ?";

// A row's text column as the answer gives it: "" when it is NULL or holds no text.
std::string_view text_or_empty_at(const db::Statement& s, int column) { return s.text_at(column).value_or(""); }
std::string_view text_or_empty_of(const db::Value& v) {
    const std::string* t = v.as_text();
    return t ? std::string_view(*t) : std::string_view();
}
std::int64_t int_or_zero_of(const db::Value& v) {
    const std::int64_t* i = v.as_int();
    return i ? *i : 0;
}

// The keys of a row object, in byte order, with the destination's enrichment keys among them. The
// row's own keys are written by `before_country` (the keys between "asn_org" and "country") and
// `after_country` (those between "country" and "trusted_vendor").
template <class Before, class After>
void write_row(json::ListWriter& list, const DestinationOwner* owner, Before&& before_country, After&& after_country) {
    json::ObjectWriter o(list.element());
    if (owner) {
        o.field_opt_u32("asn", owner->asn);
        o.field_opt_str("asn_org", owner->asn_org);
    }
    before_country(o);
    if (owner) o.field_opt_str("country", owner->country);
    after_country(o);
    if (owner) {
        o.field_bool("trusted_vendor", owner->trusted_vendor);
        o.field_str("vendor_class", owner->vendor_class);
    }
    o.end();
}

// Raw mode: the newest rows of the table, written as they are stepped.
core::Status write_raw_rows(db::Connection& c, std::int64_t limit, DestinationOwners& owners, json::ListWriter& list) {
    auto stmt = c.prepare_cached(kRawSql);
    if (!stmt) return std::unexpected(stmt.error());
    db::Statement& s = **stmt;
    if (auto st = s.bind(1, db::Value(limit)); !st) return st;
    const int src_ip = s.column_index("src_ip"), dst_ip = s.column_index("dst_ip"),
              src_port = s.column_index("src_port"), dst_port = s.column_index("dst_port"),
              protocol = s.column_index("protocol"), process = s.column_index("process_name"),
              sent = s.column_index("bytes_sent"), recv = s.column_index("bytes_recv"),
              started = s.column_index("started_at"), ended = s.column_index("ended_at");
    while (true) {
        auto more = s.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        const std::string_view dst = text_or_empty_at(s, dst_ip);
        write_row(
            list, owners.of(dst),
            [&](json::ObjectWriter& o) {
                o.field_i64("bytes_recv", s.int_at(recv).value_or(0));
                o.field_i64("bytes_sent", s.int_at(sent).value_or(0));
            },
            [&](json::ObjectWriter& o) {
                o.field_str("dst_ip", dst);
                o.field_i64("dst_port", s.int_at(dst_port).value_or(0));
                o.field_str("ended_at", text_or_empty_at(s, ended));
                o.field_str("process", text_or_empty_at(s, process));
                o.field_str("protocol", text_or_empty_at(s, protocol));
                o.field_str("src_ip", text_or_empty_at(s, src_ip));
                o.field_i64("src_port", s.int_at(src_port).value_or(0));
                o.field_str("started_at", text_or_empty_at(s, started));
            });
    }
}

// Aggregated mode: the newest groups, in the columns of db::newest_connection_groups.
core::Status write_groups(db::Connection& c, std::int64_t limit, DestinationOwners& owners, json::ListWriter& list) {
    auto groups = db::newest_connection_groups(c, limit);
    if (!groups) return std::unexpected(groups.error());
    for (const db::Row& g : *groups) {
        const std::string_view dst = text_or_empty_of(g[1]);
        write_row(
            list, owners.of(dst),
            [&](json::ObjectWriter& o) {
                o.field_i64("bytes_recv", int_or_zero_of(g[6]));
                o.field_i64("bytes_sent", int_or_zero_of(g[5]));
                o.field_i64("conn_count", int_or_zero_of(g[4]));
            },
            [&](json::ObjectWriter& o) {
                o.field_str("dst_ip", dst);
                o.field_i64("dst_port", int_or_zero_of(g[2]));
                o.field_str("first_seen", text_or_empty_of(g[7]));
                o.field_str("last_seen", text_or_empty_of(g[8]));
                o.field_str("process", text_or_empty_of(g[0]));
                o.field_str("protocol", text_or_empty_of(g[3]));
            });
    }
    return {};
}

// Bytes a row object takes at most in the usual case, so that the answer's buffer is sized once.
constexpr std::size_t kRowBytes = 360;

// The answer with `rows` (a JSON array's text, or the rows written by `write_rows`).
template <class WriteRows>
std::string answer_text(bool raw, std::int64_t limit, std::size_t rows, WriteRows&& write_rows) {
    auto w = json::Writer::compact();
    w.reserve(rows * kRowBytes + 64);
    json::ObjectWriter answer(w);
    write_rows(answer.key("connections"));
    answer.field_i64("limit", limit);
    answer.field_str("mode", raw ? "raw" : "aggregated");
    answer.end();
    return w.take();
}

std::string empty_answer(bool raw, std::int64_t limit) {
    return answer_text(raw, limit, 0, [](json::Writer& w) { w.raw("[]"); });
}

// The whole answer, written on the read connection's own thread as the rows are read: the request's
// thread only sends it, and no row becomes an object of its own on the way. A failed read lists
// nothing, however far it got.
core::Result<std::string> read_answer(db::Connection& c, bool raw, std::int64_t limit,
                                      const threat_intel::GeoIp* geoip) {
    core::Status read;
    std::string text = answer_text(raw, limit, static_cast<std::size_t>(limit), [&](json::Writer& w) {
        json::ListWriter list(w);
        DestinationOwners owners(geoip);
        read = raw ? write_raw_rows(c, limit, owners, list) : write_groups(c, limit, owners, list);
        list.end();
    });
    if (!read) return std::unexpected(read.error());
    return text;
}

asio::awaitable<Response> list_connections(ConnectionViews h, RouteContext& ctx) {
    auto query = extract_query<ConnectionsQuery>(ctx.request);
    if (!query) co_return std::move(query.error());
    const std::int64_t limit = query->limit ? clamp_i64(*query->limit, 1, kMaxLimit) : kDefaultLimit;
    const bool raw = query->raw.value_or(false);
    const threat_intel::GeoIp* geoip = h.geoip.get();
    core::Result<std::string> text = core::fail("no database");
    if (db::ConnectionPool* pool = read_pool(h.store)) {
        // The GeoIP set is part of the key: the answer's enrichment comes from it.
        std::string key = fmt::format("connections {} {} {}", raw, limit, fmt::ptr(geoip));
        auto job = [raw, limit, geoip, memo = h.store.answers, key = std::move(key)](db::Connection& c) {
            return db::remembered(memo.get(), c, key, [&](db::Connection& tx) -> core::Result<db::MemoAnswer> {
                auto written = read_answer(tx, raw, limit, geoip);
                if (!written) return std::unexpected(written.error());
                return db::MemoAnswer{std::move(*written)};
            });
        };
        text = co_await pool->run(std::move(job));
    }
    co_return json_text_ok(text ? std::move(*text) : empty_answer(raw, limit));
}

}  // namespace

std::vector<NamedHandler> connection_handlers() {
    return {{"list_connections", with_handles(connection_views, list_connections)}};
}

}  // namespace corvantide::api::views
