// The stored alerts: one filtered, counted and enriched page for the dashboard, and the export of up
// to 100000 of them as a JSON or CSV file.

#include <algorithm>
#include <memory>
#include <optional>
#include <tuple>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/query.hpp"
#include "api/views/support.hpp"
#include "db/alert_ops.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/read_memo.hpp"
#include "json/writer.hpp"
#include "state/app_state.hpp"
#include "threat_intel/geoip.hpp"

namespace corvantide::api::views {

namespace {

namespace asio = boost::asio;

// What this family of handlers works on.
struct AlertViews {
    ViewStore store;
    std::shared_ptr<threat_intel::GeoIp> geoip;
};

AlertViews alert_views(const state::AppState& state) { return {view_store(state), state.geoip}; }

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
    db::append_alert_filters(c.sql, c.params, q);
    return c;
}

// The columns of a listed alert row, found once per statement.
struct AlertColumns {
    explicit AlertColumns(const db::Statement& s)
        : id(s.column_index("id")),
          abuseipdb_score(s.column_index("abuseipdb_score")),
          actor(s.column_index("actor")),
          anomaly_score(s.column_index("anomaly_score")),
          asn(s.column_index("asn")),
          baseline_known(s.column_index("baseline_known")),
          bytes(s.column_index("bytes")),
          category(s.column_index("category")),
          confidence(s.column_index("confidence")),
          country_code(s.column_index("country_code")),
          dst_ip(s.column_index("dst_ip")),
          dst_port(s.column_index("dst_port")),
          is_vpn(s.column_index("is_vpn")),
          matched_cidr(s.column_index("matched_cidr")),
          process_name(s.column_index("process_name")),
          process_pid(s.column_index("process_pid")),
          protocol(s.column_index("protocol")),
          severity(s.column_index("severity")),
          source(s.column_index("source")),
          src_ip(s.column_index("src_ip")),
          threat_name(s.column_index("threat_name")),
          ts(s.column_index("ts")),
          vpn_provider(s.column_index("vpn_provider")) {}
    int id, abuseipdb_score, actor, anomaly_score, asn, baseline_known, bytes, category, confidence, country_code,
        dst_ip, dst_port, is_vpn, matched_cidr, process_name, process_pid, protocol, severity, source, src_ip,
        threat_name, ts, vpn_provider;
};

// The alert row object of db::alert_from_row with the page's enrichment keys, written straight from
// the statement's row, keys in byte order.
void write_alert(json::Writer& w, const db::Statement& s, const AlertColumns& c, DestinationOwners& owners) {
    auto text = [&](int col) { return s.text_at(col).value_or(""); };
    auto opt_text = [&](std::string_view key, int col, json::ObjectWriter& o) {
        if (auto t = s.text_at(col)) {
            o.field_str(key, *t);
        } else {
            o.field_null(key);
        }
    };
    auto low_byte = [&](std::string_view key, int col, json::ObjectWriter& o) {
        if (auto i = s.int_at(col)) {
            o.field_u64(key, static_cast<std::uint64_t>(*i) & 0xff);
        } else {
            o.field_null(key);
        }
    };
    auto flag = [&](int col) { return s.int_at(col).value_or(0) != 0; };
    const std::string_view dst = text(c.dst_ip);
    const DestinationOwner* owner = owners.of(dst);

    json::ObjectWriter o(w);
    low_byte("abuseipdb_score", c.abuseipdb_score, o);
    opt_text("actor", c.actor, o);
    low_byte("anomaly_score", c.anomaly_score, o);
    o.field_opt_i64("asn", s.int_at(c.asn));
    if (owner) o.field_opt_str("asn_org", owner->asn_org);
    o.field_bool("baseline_known", flag(c.baseline_known));
    o.field_i64("bytes", s.int_at(c.bytes).value_or(0));
    o.field_str("category", text(c.category));
    o.field_i64("confidence", s.int_at(c.confidence).value_or(0));
    opt_text("country_code", c.country_code, o);
    o.field_str("dst_ip", dst);
    o.field_i64("dst_port", s.int_at(c.dst_port).value_or(0));
    o.field_opt_i64("id", s.int_at(c.id));
    o.field_bool("is_vpn", flag(c.is_vpn));
    opt_text("matched_cidr", c.matched_cidr, o);
    o.field_str("process", text(c.process_name));
    o.field_i64("process_pid", s.int_at(c.process_pid).value_or(0));
    o.field_str("protocol", text(c.protocol));
    o.field_str("severity", text(c.severity));
    opt_text("source", c.source, o);
    opt_text("src_ip", c.src_ip, o);
    opt_text("threat_name", c.threat_name, o);
    o.field_str("timestamp", text(c.ts));
    if (owner) o.field_bool("trusted_vendor", owner->trusted_vendor);
    o.field_str("ts", text(c.ts));
    if (owner) {
        o.field_str("vendor_class", owner->vendor_class);
        o.field_opt_str("vendor_match", owner->vendor_match);
    }
    opt_text("vpn_provider", c.vpn_provider, o);
    o.end();
}

// The page's alerts written into `w` as a JSON array as the rows are stepped.
core::Status write_page(json::Writer& w, db::Connection& c, const db::AlertQuery& q, const threat_intel::GeoIp* geoip) {
    std::string sql = "SELECT * FROM threat_alerts WHERE 1=1";
    db::Params params;
    db::append_alert_filters(sql, params, q);
    sql += db::alert_page_order(q);
    params.emplace_back(q.limit);
    params.emplace_back(q.offset);
    auto stmt = c.prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    db::Statement& s = **stmt;
    if (auto st = s.bind(params); !st) return st;
    const AlertColumns columns(s);
    DestinationOwners owners(geoip);
    json::ListWriter list(w);
    while (true) {
        auto more = s.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        write_alert(list.element(), s, columns, owners);
    }
    list.end();
    return {};
}

// Bytes an enriched alert object takes at most in the usual case, so that the answer's buffer is
// sized once.
constexpr std::size_t kAlertBytes = 720;

template <class WriteAlerts>
void write_answer(json::Writer& w, const db::AlertQuery& filter, WriteAlerts&& write_alerts, std::int64_t total) {
    json::ObjectWriter o(w);
    write_alerts(o.key("alerts"));
    o.field_i64("limit", filter.limit);
    o.field_i64("offset", filter.offset);
    o.field_i64("total", total);
    o.end();
}

void no_alerts(json::Writer& w) { w.raw("[]"); }

// An optional filter text in a memo key: its length first, so that no two filters share a key.
std::string memo_text(const std::optional<std::string>& text) {
    return text ? fmt::format("{}:{}", text->size(), *text) : std::string("-");
}

// None when the count failed.
std::optional<std::int64_t> count_of(db::Connection& c, const db::AlertQuery& q) {
    auto where = conditions_of(q);
    auto counted = c.fetch_optional("SELECT COUNT(*) as cnt FROM threat_alerts WHERE 1=1" + where.sql, where.params);
    if (!counted || !*counted) return std::nullopt;
    const db::Value* cnt = (*counted)->get("cnt");
    return cnt && cnt->as_int() ? *cnt->as_int() : 0;
}

asio::awaitable<Response> list_threat_alerts(AlertViews h, RouteContext& ctx) {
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

    // The page and its count in one turn on a read connection, the answer written there as the rows
    // are read. A failed page lists nothing; a failed count gives 0.
    std::string text;
    if (db::ConnectionPool* pool = read_pool(h.store)) {
        const threat_intel::GeoIp* geoip = h.geoip.get();
        std::string key = fmt::format("alerts {} {} {} {} {} {} {}", memo_text(filter.severity),
                                      memo_text(filter.category), memo_text(filter.since),
                                      filter.min_anomaly_score ? fmt::format("{}", *filter.min_anomaly_score) : "-",
                                      filter.limit, filter.offset, fmt::ptr(geoip));
        auto job = [filter, geoip, memo = h.store.answers, key = std::move(key)](db::Connection& c) {
            // The count is taken first so that the page can be written straight into the answer; both
            // from one snapshot.
            return db::remembered(memo.get(), c, key, [&](db::Connection& tx) -> core::Result<db::MemoAnswer> {
                auto w = json::Writer::compact();
                w.reserve(static_cast<std::size_t>(std::max<std::int64_t>(filter.limit, 0)) * kAlertBytes + 96);
                const std::optional<std::int64_t> counted = count_of(tx, filter);
                const std::int64_t total = counted.value_or(0);
                core::Status page;
                write_answer(w, filter, [&](json::Writer& into) { page = write_page(into, tx, filter, geoip); }, total);
                if (page) return db::MemoAnswer{w.take(), counted.has_value()};
                auto empty = json::Writer::compact();
                write_answer(empty, filter, no_alerts, total);
                return db::MemoAnswer{empty.take(), false};
            });
        };
        if (auto written = co_await pool->run(std::move(job))) text = std::move(*written);
    }
    if (text.empty()) {
        auto w = json::Writer::compact();
        write_answer(w, filter, no_alerts, 0);
        text = w.take();
    }
    co_return json_text_ok(std::move(text));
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

// Rows per read: each page is one short read transaction, so a slow client holds no snapshot open
// and the writer's checkpoints are not held back for the length of the download.
constexpr std::int64_t kExportPageRows = 2'000;

// Where the last page ended, in the order (ts DESC, id DESC) that the ts index gives.
struct ExportCursor {
    db::Value ts;
    std::int64_t id = 0;
};

struct ExportPage {
    std::string text;
    std::int64_t rows = 0;
    std::optional<ExportCursor> last;
};

// The export's own form of the filters: severity and category are compared without the column's
// index (the same comparison for the texts bound), so that every page walks the ts index instead of
// sorting all matching rows again.
struct ExportFilter {
    db::AlertQuery query;
    bool csv = false;
    // Alerts stored after the export began are left out (ids only grow), as a single read would have.
    std::int64_t max_id = 0;
};

core::Result<ExportPage> read_export_page(db::Connection& c, const ExportFilter& f,
                                          const std::optional<ExportCursor>& after, std::int64_t rows,
                                          bool& first_object) {
    std::string sql = "SELECT * FROM threat_alerts WHERE 1=1";
    db::Params params;
    db::append_alert_filters(sql, params, f.query, /*through_time_index=*/true);
    sql += " AND +id <= ?";
    params.emplace_back(f.max_id);
    if (after) {
        sql += " AND ts <= ? AND (ts < ? OR id < ?)";
        params.push_back(after->ts);
        params.push_back(after->ts);
        params.emplace_back(after->id);
    }
    sql += " ORDER BY ts DESC, id DESC LIMIT ?";
    params.emplace_back(rows);

    auto stmt = c.prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = (*stmt)->bind(params); !st) return std::unexpected(st.error());
    ExportPage page;
    while (true) {
        auto more = (*stmt)->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        const db::Row row = (*stmt)->row();
        const json::Value alert = db::alert_from_row(row);
        ++page.rows;
        const db::Value* id = row.get("id");
        const db::Value* ts = row.get("ts");
        page.last = ExportCursor{ts ? *ts : db::Value(), id && id->as_int() ? *id->as_int() : 0};
        if (f.csv) {
            append_csv_line(page.text, alert);
            continue;
        }
        // Each object indented one level deeper than its own pretty text, as inside the array.
        page.text += first_object ? "\n" : ",\n";
        first_object = false;
        const std::string pretty = json::to_pretty_text(alert);
        page.text += "  ";
        for (char ch : pretty) {
            page.text += ch;
            if (ch == '\n') page.text += "  ";
        }
    }
    return page;
}

// The file after its first page: the following pages, read one at a time as the client takes them,
// then the closing bracket of the JSON array.
class AlertExport final : public http::BodyStream {
public:
    AlertExport(std::shared_ptr<db::ConnectionPool> pool, ExportFilter filter, std::string first_text,
                std::optional<ExportCursor> cursor, std::int64_t left, bool more, bool first_object)
        : pool_(std::move(pool)),
          filter_(std::move(filter)),
          pending_(std::move(first_text)),
          cursor_(std::move(cursor)),
          left_(left),
          more_(more),
          first_object_(first_object) {}

    asio::awaitable<core::Result<std::optional<std::string>>> next() override {
        if (pending_) {
            std::optional<std::string> out = std::move(pending_);
            pending_.reset();
            co_return out;
        }
        if (more_ && left_ > 0) {
            const std::int64_t rows = std::min(left_, kExportPageRows);
            auto job = [filter = filter_, cursor = cursor_, rows,
                        first = first_object_](db::Connection& c) mutable -> core::Result<std::pair<ExportPage, bool>> {
                auto page = read_export_page(c, filter, cursor, rows, first);
                if (!page) return std::unexpected(page.error());
                return std::pair<ExportPage, bool>(std::move(*page), first);
            };
            auto read = co_await pool_->run(std::move(job));
            if (!read) co_return std::unexpected(read.error());
            ExportPage& page = read->first;
            first_object_ = read->second;
            left_ -= page.rows;
            more_ = page.rows == rows;
            if (page.last) cursor_ = std::move(page.last);
            co_return std::optional<std::string>(std::move(page.text));
        }
        if (!finished_) {
            finished_ = true;
            if (!filter_.csv) co_return std::optional<std::string>(first_object_ ? "]" : "\n]");
        }
        co_return std::optional<std::string>();
    }

private:
    std::shared_ptr<db::ConnectionPool> pool_;
    ExportFilter filter_;
    std::optional<std::string> pending_;
    std::optional<ExportCursor> cursor_;
    std::int64_t left_;
    bool more_;
    bool first_object_;
    bool finished_ = false;
};

struct FirstExportPage {
    ExportPage page;
    std::int64_t max_id = 0;
    bool first_object = true;
};

asio::awaitable<Response> export_alerts(AlertViews h, RouteContext& ctx) {
    auto query = extract_query<QueryMap>(ctx.request);
    if (!query) co_return std::move(query.error());
    auto get = [&](const char* key) { return query_value(*query, key); };
    ExportFilter filter;
    filter.query.severity = get("severity");
    filter.query.category = get("category");
    filter.query.since = get("since");
    if (auto score = get("min_score")) {
        if (auto v = parse_i64(*score)) filter.query.min_anomaly_score = *v;
    }
    filter.query.limit = kExportRows;
    filter.query.offset = 0;
    filter.csv = get("format") == std::optional<std::string>("csv");

    std::shared_ptr<db::ConnectionPool> pool = h.store.readers;
    if (!pool && h.store.db) pool = h.store.db->pool;
    if (!pool) co_return Response::text(500, "DB error: no database");

    // The first page is read before the answer starts, so that a database that cannot be read still
    // answers 500 rather than a file cut short.
    const std::int64_t first_rows = std::min(kExportRows, kExportPageRows);
    auto job = [filter, first_rows](db::Connection& c) -> core::Result<FirstExportPage> {
        return db::in_transaction(c, [&](db::Connection& tx) -> core::Result<FirstExportPage> {
            auto top = tx.fetch_optional("SELECT MAX(id) FROM threat_alerts");
            if (!top) return std::unexpected(top.error());
            FirstExportPage first;
            if (*top && (**top)[0].as_int()) first.max_id = *(**top)[0].as_int();
            ExportFilter f = filter;
            f.max_id = first.max_id;
            auto page = read_export_page(tx, f, std::nullopt, first_rows, first.first_object);
            if (!page) return std::unexpected(page.error());
            first.page = std::move(*page);
            return first;
        });
    };
    auto first = co_await pool->run(std::move(job));
    if (!first) co_return Response::text(500, fmt::format("DB error: {}", first.error().message()));

    filter.max_id = first->max_id;
    std::string text = filter.csv ? std::string(kCsvHeader) : std::string("[");
    text += first->page.text;
    const bool more = first->page.rows == first_rows;
    Response r = Response::json(200, std::string());
    r.stream = std::make_shared<AlertExport>(std::move(pool), filter, std::move(text), std::move(first->page.last),
                                             kExportRows - first->page.rows, more, first->first_object);
    if (filter.csv) {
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
        {"list_threat_alerts", with_handles(alert_views, list_threat_alerts)},
        {"export_alerts", with_handles(alert_views, export_alerts)},
    };
}

}  // namespace corvantide::api::views
