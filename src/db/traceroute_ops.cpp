/*
 * Stores, loads and picks targets for cached traceroutes, with each database call run as a job or
 * query on the database's pool. A route is one row per hop in traceroute_cache, tied together by
 * target_ip, and storing one replaces whatever that target had. Loading turns the rows back into
 * hops in path order, and target selection walks the distinct destinations in connections through
 * the caller's own test. Store failures come back as error results, while a target with no rows
 * loads as an empty route.
 */
#include "db/traceroute_ops.hpp"

#include "db/pool.hpp"
#include "db/row_read.hpp"

namespace corvantide::db {

namespace asio = boost::asio;

namespace {

// Clears every hop of the target first, so a new route of 5 hops leaves no hops 6 to 12 of an
// older, longer one.
constexpr std::string_view kDeleteRoute = "DELETE FROM traceroute_cache WHERE target_ip = ?";
constexpr std::string_view kInsertHop =
    "INSERT INTO traceroute_cache (target_ip, hop_index, hop_ip, rtt_ms, latitude, longitude, country_code, city, "
    "asn, asn_org, cached_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'))";
constexpr std::string_view kSelectRoute =
    "SELECT hop_index, hop_ip, rtt_ms, latitude, longitude, country_code, city, asn, asn_org, cached_at "
    "FROM traceroute_cache WHERE target_ip = ? ORDER BY hop_index ASC";
// No LIMIT: the caller's own test may refuse rows the prefixes let through, and a fixed limit would then
// let the same refused rows take every place at each tick.
constexpr std::string_view kSelectTargets =
    "SELECT DISTINCT dst_ip FROM connections WHERE dst_ip NOT LIKE '10.%' AND dst_ip NOT LIKE '192.168.%' "
    "AND dst_ip NOT LIKE '172.16.%' AND dst_ip NOT LIKE '127.%' AND dst_ip NOT LIKE '169.254.%' "
    "AND dst_ip NOT LIKE 'fc%' AND dst_ip NOT LIKE 'fd%' AND dst_ip NOT LIKE 'fe80%'";

// Built outside the coroutine: g++ 12 mishandles initializer lists inside coroutine bodies.
std::vector<Params> hop_params(const std::string& target, std::vector<models::TracerouteHop> hops) {
    // The values are bound by position, so their order here must stay that of the columns in
    // kInsertHop; cached_at has no value because SQLite fills it in, in UTC.
    std::vector<Params> out;
    out.reserve(hops.size());
    for (auto& h : hops) {
        out.push_back(Params{target, std::int64_t{h.hop_index}, Value(h.hop_ip), Value(h.rtt_ms), Value(h.latitude),
                             Value(h.longitude), Value(h.country_code), Value(h.city), Value(h.asn), Value(h.asn_org)});
    }
    return out;
}

Params target_params(std::string target) { return Params{std::move(target)}; }

// SQLite may hand back a whole number as an integer, so a stored 12 becomes 12.0; a missing
// column, NULL or text gives none.
std::optional<double> column_real(const Row& row, std::string_view name) {
    const Value* v = row.get(name);
    if (v == nullptr) return std::nullopt;
    if (const double* d = v->as_real()) return *d;
    if (const std::int64_t* i = v->as_int()) return static_cast<double>(*i);
    return std::nullopt;
}

models::TracerouteHop hop_from_row(const Row& row) {
    models::TracerouteHop h;
    const std::int64_t index = column_int(row, "hop_index").value_or(0);
    // An index outside 32 bits becomes 0 rather than being cut down: 4294967297 would otherwise
    // turn into a believable 1.
    h.hop_index = index < INT32_MIN || index > INT32_MAX ? 0 : static_cast<std::int32_t>(index);
    h.hop_ip = column_text(row, "hop_ip");
    h.rtt_ms = column_real(row, "rtt_ms");
    h.latitude = column_real(row, "latitude");
    h.longitude = column_real(row, "longitude");
    h.country_code = column_text(row, "country_code");
    h.city = column_text(row, "city");
    h.asn = column_text(row, "asn");
    h.asn_org = column_text(row, "asn_org");
    return h;
}

}  // namespace

asio::awaitable<core::Status> store_traceroute_cache(Database& db, std::string target,
                                                     std::vector<models::TracerouteHop> hops) {
    // With storing switched off this reports success and leaves any route already cached as it
    // was.
    if (!co_await db.storage_switch(&models::StorageConfig::store_traceroutes)) co_return core::Status{};
    // Must come before the next line, which moves target away; the rows need their own copies of
    // it.
    std::vector<Params> rows = hop_params(target, std::move(hops));
    Params del = target_params(std::move(target));
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    auto job = [rows = std::move(rows), del = std::move(del)](Connection& c) -> core::Status {
        // The delete and the inserts share one transaction, as a route is only meaningful whole.
        // With no hops, only the delete runs and the target's route is emptied.
        return in_transaction(c, [&rows, &del](Connection& tx) -> core::Status {
            if (auto st = tx.execute(kDeleteRoute, del); !st) return core::fail(st.error());
            for (const Params& p : rows) {
                if (auto st = tx.execute(kInsertHop, p); !st) return core::fail(st.error());
            }
            return {};
        });
    };
    core::Status st = co_await db.pool->run(std::move(job));
    co_return st;
}

asio::awaitable<core::Result<CachedRoute>> load_traceroute_cache(Database& db, std::string target) {
    Params params = target_params(std::move(target));
    auto rows = co_await db.pool->fetch_all(std::string(kSelectRoute), std::move(params));
    if (!rows) co_return std::unexpected(rows.error());
    CachedRoute route;
    route.hops.reserve(rows->size());
    for (const Row& row : *rows) route.hops.push_back(hop_from_row(row));
    // The time is that of the lowest hop index, and stays empty when nothing is cached.
    if (!rows->empty()) route.cached_at = column_text(rows->front(), "cached_at").value_or("");
    co_return route;
}

asio::awaitable<core::Result<std::vector<std::string>>> select_traceroute_targets(
    Database& db, std::size_t limit, std::function<bool(std::string_view)> eligible) {
    auto job = [limit, eligible = std::move(eligible)](Connection& c) -> core::Result<std::vector<std::string>> {
        std::vector<std::string> out;
        if (limit == 0) return out;
        auto stmt = c.prepare_cached(kSelectTargets);
        if (!stmt) return std::unexpected(stmt.error());
        while (true) {
            // Rows are stepped one at a time so the scan can end early: with a limit of 2 and the
            // first row refused, it stops after the third. Without an ORDER BY, which targets come
            // first is not fixed.
            auto more = (*stmt)->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            // Values that are not text, and the empty text, are no target.
            const Value v = (*stmt)->column(0);
            const std::string* text = v.as_text();
            // The caller's test runs inside the pool's job, so whatever it refers to must stay
            // alive until the job ends.
            if (text == nullptr || text->empty() || !eligible(*text)) continue;
            out.push_back(*text);
            if (out.size() >= limit) break;
        }
        return out;
    };
    auto result = co_await db.pool->run(std::move(job));
    co_return result;
}

}  // namespace corvantide::db
