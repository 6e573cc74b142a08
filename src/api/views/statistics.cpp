// Summary figures: the traffic overview, the busiest processes of a recent window, the make-up of the
// indicator table and the state of the VPN lists.

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "api/query.hpp"
#include "api/views/support.hpp"
#include "core/async_rwlock.hpp"
#include "core/time_text.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/read_memo.hpp"
#include "db/row_read.hpp"
#include "db/top_apps_totals.hpp"
#include "db/view_reads.hpp"
#include "signature/signature_store.hpp"
#include "state/app_state.hpp"
#include "threat_intel/threat_intel.hpp"

namespace corvantide::api::views {

namespace {

namespace asio = boost::asio;

// What this family of handlers works on.
struct StatisticsViews {
    ViewStore store;
    std::shared_ptr<db::TopAppsTotals> top_apps;
    std::shared_ptr<signature::SignatureStore> signatures;
    std::shared_ptr<threat_intel::ThreatIntel> threat_intel;
};

StatisticsViews statistics_views(const state::AppState& state) {
    return {view_store(state), state.top_apps, state.signatures, state.threat_intel};
}

constexpr std::int64_t kDefaultWindow = 300;
constexpr std::int64_t kMinWindow = 10;
constexpr std::int64_t kMaxWindow = 86'400;
constexpr std::int64_t kDefaultTopLimit = 5;
constexpr std::int64_t kMaxTopLimit = 50;
constexpr std::chrono::seconds kVpnListsFresh{604'800};

constexpr std::string_view kTotalBytesSql = "SELECT COALESCE(SUM(bytes_sent + bytes_recv), 0) FROM app_stats";
constexpr std::string_view kProcessCountSql = "SELECT COUNT(*) FROM app_stats";
using db::kTopAppsSql;
// Served by idx_connections_started.
constexpr std::string_view kStartedBetweenSql =
    "SELECT 1 FROM connections WHERE started_at >= ? AND started_at < ? LIMIT 1";
constexpr std::string_view kIndicatorCountSql = "SELECT COUNT(*) FROM threat_intel";
constexpr std::string_view kByCategorySql = "SELECT category, COUNT(*) as n FROM threat_intel GROUP BY category";
constexpr std::string_view kBySeveritySql = "SELECT severity, COUNT(*) as n FROM threat_intel GROUP BY severity";

// The first column of a one-row answer as an integer; none when the query fails or gives no integer.
asio::awaitable<std::optional<std::int64_t>> scalar(const ViewStore& store, std::string_view sql) {
    auto row = co_await fetch_optional(store, sql);
    if (!row || !*row || (*row)->size() == 0) co_return std::nullopt;
    const std::int64_t* v = (**row)[0].as_int();
    co_return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

asio::awaitable<std::optional<json::Object>> counts_by(const ViewStore& store, std::string_view sql,
                                                       std::string_view key_column) {
    auto rows = co_await fetch_all(store, sql);
    if (!rows) co_return std::nullopt;
    json::Object out;
    for (const auto& row : *rows) {
        out.insert_or_assign(db::column_text(row, key_column).value_or(""),
                             json::Value(db::column_int(row, "n").value_or(0)));
    }
    co_return out;
}

// The start of a window that ends now, as the rows' start times are written.
std::string window_start(std::int64_t window) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return core::rfc3339_db(now - std::chrono::seconds(window));
}

// The answer of a window whose rows could not be read: no process.
std::string top_apps_answer_of_nothing(std::int64_t window, std::int64_t limit) {
    return json::to_text(
        json::Value(object_of(kv("limit", json::Value(limit)), kv("top_apps", json::Value(json::Array{})),
                              kv("window_secs", json::Value(window)))));
}

// The first column of a one-row answer as an integer; none when the statement fails or gives none.
std::optional<std::int64_t> scalar_on(db::Connection& c, std::string_view sql) {
    auto row = c.fetch_optional(sql);
    if (!row || !*row || (*row)->size() == 0) return std::nullopt;
    const std::int64_t* v = (**row)[0].as_int();
    return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

asio::awaitable<Response> get_stats_overview(StatisticsViews h, RouteContext&) {
    // Both figures in one turn on the connection kept for short reads, so that the overview never waits
    // for a long read of another view to end.
    std::int64_t total_bytes = 0;
    std::int64_t process_count = 0;
    if (db::ConnectionPool* pool = short_read_pool(h.store)) {
        auto job = [](db::Connection& c) -> core::Result<std::pair<std::int64_t, std::int64_t>> {
            return std::pair<std::int64_t, std::int64_t>(scalar_on(c, kTotalBytesSql).value_or(0),
                                                         scalar_on(c, kProcessCountSql).value_or(0));
        };
        if (auto figures = co_await pool->run(std::move(job))) std::tie(total_bytes, process_count) = *figures;
    }
    // The firewall manager keeps no alert list of its own yet, so there is nothing pending to count.
    const std::int64_t pending_alerts = 0;
    const std::size_t known_signatures = h.signatures ? co_await h.signatures->count() : 0;
    co_return json_ok(object_of(kv("known_signatures", json::Value(static_cast<std::uint64_t>(known_signatures))),
                                kv("pending_alerts", json::Value(pending_alerts)),
                                kv("process_count", json::Value(process_count)),
                                kv("total_bytes", json::Value(total_bytes))));
}

// The answer for the connections started at or after `cutoff`. A failed read lists no process and is
// not kept.
db::MemoAnswer top_apps_answer_of(const core::Result<std::vector<db::Row>>& rows, std::int64_t window,
                                  std::int64_t limit) {
    json::Array apps = json_rows(rows, [](const db::Row& row) {
        return object_of(
            kv("process", text_or_empty(row, "process_name")), kv("bytes_sent", int_or_zero(row, "total_sent")),
            kv("bytes_recv", int_or_zero(row, "total_recv")), kv("total_bytes", int_or_zero(row, "total_bytes")),
            kv("conn_count", int_or_zero(row, "conn_count")), kv("unique_dests", int_or_zero(row, "unique_dests")),
            kv("last_seen", text_or_empty(row, "last_seen")));
    });
    return db::MemoAnswer{json::to_text(json::Value(object_of(kv("limit", json::Value(limit)),
                                                              kv("top_apps", json::Value(std::move(apps))),
                                                              kv("window_secs", json::Value(window))))),
                          rows.has_value()};
}

db::MemoAnswer top_apps_answer(db::Connection& c, const std::string& cutoff, std::int64_t window, std::int64_t limit) {
    return top_apps_answer_of(c.fetch_all(kTopAppsSql, params_of(cutoff, limit)), window, limit);
}

// Through the totals kept per window: the callers of one window take turns (waiting without holding
// a thread or a read connection), and one whose turn comes after another's update takes what that
// update read when it was read for this caller's window or a later one.
asio::awaitable<Response> top_apps_from_totals(StatisticsViews h, RouteContext&, db::ConnectionPool& pool,
                                               std::int64_t window, std::int64_t limit, std::string cutoff) {
    std::shared_ptr<db::TopAppsTotals> totals = h.top_apps;
    std::shared_ptr<db::TopAppsTotals::Window> w = totals->window(window);
    if (auto text = totals->kept_text(*w, cutoff, limit)) co_return json_text_ok(std::string(*text));
    core::RawAsyncRwLock& gate = db::TopAppsTotals::gate(*w);
    co_await gate.async_lock();
    struct Unlock {
        core::RawAsyncRwLock& gate;
        ~Unlock() { gate.unlock(); }
    } unlock{gate};
    if (auto text = totals->kept_text(*w, cutoff, limit)) co_return json_text_ok(std::string(*text));
    auto text_of = [totals, w, window, limit](db::TopAppsTotals::Answer answer) {
        std::string text = top_apps_answer_of(std::move(answer.rows), window, limit).text;
        totals->keep_text(*w, answer.version, limit, text);
        return text;
    };
    if (auto answer = totals->kept(*w, cutoff, limit)) co_return json_text_ok(text_of(std::move(*answer)));
    auto job = [totals, w, cutoff = std::move(cutoff), window, limit,
                text_of](db::Connection& c) -> core::Result<std::string> {
        auto answer = totals->read(*w, c, std::max(window_start(window), cutoff), limit);
        if (!answer) return std::unexpected(answer.error());
        return text_of(std::move(*answer));
    };
    auto text = co_await pool.run(std::move(job));
    co_return json_text_ok(text ? std::move(*text) : top_apps_answer_of_nothing(window, limit));
}

// Inside a read transaction: whether a connection started in [min(a, b), max(a, b)), i.e. whether a
// window starting at `a` holds other rows than one starting at `b`. Compared as the window's own
// condition compares, so that no value lies in one and not the other unless it lies in between.
core::Result<bool> started_between(db::Connection& c, const std::string& a, const std::string& b) {
    if (a == b) return false;
    const bool a_first = a < b;
    auto row = c.fetch_optional(kStartedBetweenSql, params_of(a_first ? a : b, a_first ? b : a));
    if (!row) return std::unexpected(row.error());
    return row->has_value();
}

asio::awaitable<Response> top_apps(StatisticsViews h, RouteContext& ctx) {
    auto query = extract_query<TopAppsQuery>(ctx.request);
    if (!query) co_return std::move(query.error());
    const std::int64_t window = query->window_secs ? clamp_i64(*query->window_secs, kMinWindow, kMaxWindow)
                                                   : kDefaultWindow;
    const std::int64_t limit = query->limit ? clamp_i64(*query->limit, 1, kMaxTopLimit) : kDefaultTopLimit;
    std::string cutoff = window_start(window);

    db::ConnectionPool* pool = read_pool(h.store);
    if (pool == nullptr) co_return json_text_ok(top_apps_answer_of_nothing(window, limit));
    // The totals ask the writer connection what it saw while they hold a read connection, so only
    // where the reads have connections of their own.
    if (h.top_apps && h.store.readers && h.top_apps->serves(*h.top_apps->window(window))) {
        co_return co_await top_apps_from_totals(h, ctx, *pool, window, limit, std::move(cutoff));
    }
    std::string key = fmt::format("top-apps {} {}", window, limit);
    auto job = [memo = h.store.answers, key = std::move(key), cutoff = std::move(cutoff), window,
                limit](db::Connection& c) -> core::Result<std::string> {
        // A memo that cannot look at the store leaves the answer to be built afresh.
        auto g = memo ? memo->generation() : core::fail("no memo");
        return db::in_transaction(c, [&](db::Connection& tx) -> core::Result<std::string> {
            if (!g) return std::move(top_apps_answer(tx, cutoff, window, limit).text);
            // The window moves with the clock. A kept answer stands when its window starts no earlier
            // than this request's (it was read after this request came), or when no connection started
            // between the two starts (both windows hold the same rows): looked for in this snapshot,
            // which is what the answer was read from only while the store has not changed since.
            if (auto kept = memo->peek(key, *g)) {
                bool stands = kept->tag >= cutoff;
                if (!stands) {
                    auto moved = started_between(tx, kept->tag, cutoff);
                    if (!moved) return std::unexpected(moved.error());
                    auto now = memo->generation();
                    stands = !*moved && now && *now == kept->generation;
                }
                if (stands) {
                    memo->count_found();
                    return std::string(*kept->text);
                }
            }
            // Else an answer whose window starts no earlier than this one's: one that another request
            // began building after this one came, or this request's own, read for the window as it is
            // when the build begins, so that the requests waiting for it take it too.
            bool claimed = false;
            auto later = memo->find(key, *g, claimed, [&](const db::ReadMemo::Kept& k) { return k.tag >= cutoff; });
            if (later) return std::string(*later->text);
            db::MemoClaim claim(memo.get(), key, *g, claimed);
            const std::string start = std::max(window_start(window), cutoff);
            db::MemoAnswer built = top_apps_answer(tx, start, window, limit);
            if (built.keep) claim.keep(built.text, start);
            return std::move(built.text);
        });
    };
    auto text = co_await pool->run(std::move(job));
    co_return json_text_ok(text ? std::move(*text) : top_apps_answer_of_nothing(window, limit));
}

asio::awaitable<Response> threat_stats(StatisticsViews h, RouteContext&) {
    const auto& db = h.store;
    auto total = co_await scalar(db, kIndicatorCountSql);
    if (!total) co_return json_ok(json::Object{});
    auto by_category = co_await counts_by(db, kByCategorySql, "category");
    if (!by_category) co_return json_ok(json::Object{});
    auto by_severity = co_await counts_by(db, kBySeveritySql, "severity");
    if (!by_severity) co_return json_ok(json::Object{});
    co_return json_ok(object_of(kv("by_category", json::Value(std::move(*by_category))),
                                kv("by_severity", json::Value(std::move(*by_severity))),
                                kv("total", json::Value(*total))));
}

asio::awaitable<Response> get_vpn_stats(StatisticsViews h, RouteContext&) {
    bool loaded = false;
    if (h.threat_intel && h.threat_intel->vpn()) {
        if (auto last = h.threat_intel->vpn()->last_refresh()) {
            const auto now = threat_intel::VpnIntel::Clock::now();
            const auto ago = *last > now ? threat_intel::VpnIntel::Clock::duration::zero() : now - *last;
            loaded = ago < kVpnListsFresh;
        }
    }
    co_return json_ok(object_of(kv("is_loaded", json::Value(loaded)), kv("status", json::Value("active"))));
}

}  // namespace

std::vector<NamedHandler> statistics_handlers() {
    return {
        {"get_stats_overview", with_handles(statistics_views, get_stats_overview)},
        {"top_apps", with_handles(statistics_views, top_apps)},
        {"threat_stats", with_handles(statistics_views, threat_stats)},
        {"get_vpn_stats", with_handles(statistics_views, get_vpn_stats)},
    };
}

}  // namespace corvantide::api::views
