/*
 * Builds incidents out of stored threat alerts and keeps them in an SQLite table. Correlation
 * reads a time window of alerts, filters it to the exact instant, folds the rows into one group
 * per source address in memory, and upserts the groups that are large enough as open incidents.
 * The remaining methods list incidents, change their status and notes, and fetch the alerts behind
 * one address. Reads and writes may use different pools, and rows are decoded by column position,
 * so the statements and their decoders must change together. On a new database init() has to run
 * before the incidents table is used.
 */
#include "incident/incident_store.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <limits>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "db/database.hpp"
#include "core/log.hpp"
#include "core/time_text.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace corvantide::incident {

namespace {

// UNIQUE(src_ip, status) allows a source one row per status, and it is the conflict target kUpsert
// names; without it that statement would not prepare.
constexpr std::string_view kCreateTable = R"SQL(CREATE TABLE IF NOT EXISTS incidents (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                src_ip TEXT NOT NULL,
                first_seen TEXT NOT NULL,
                last_seen TEXT NOT NULL,
                alert_count INTEGER NOT NULL DEFAULT 1,
                categories TEXT NOT NULL DEFAULT '',
                max_severity TEXT NOT NULL DEFAULT 'low',
                country_code TEXT,
                is_vpn INTEGER NOT NULL DEFAULT 0,
                vpn_provider TEXT,
                status TEXT NOT NULL DEFAULT 'open',
                notes TEXT,
                UNIQUE(src_ip, status)
            ))SQL";

// The column order here and in kListStatus is what decode_incident indexes, so a change to one
// list must be made in the other and in the decoder.
constexpr std::string_view kListAll =
    "SELECT id, src_ip, first_seen, last_seen, alert_count, categories, max_severity, country_code, is_vpn, "
    "vpn_provider, status, notes FROM incidents ORDER BY last_seen DESC";
constexpr std::string_view kListStatus =
    "SELECT id, src_ip, first_seen, last_seen, alert_count, categories, max_severity, country_code, is_vpn, "
    "vpn_provider, status, notes FROM incidents WHERE status=? ORDER BY last_seen DESC";
// A coarse pre-selection by SQLite's own reading of the time (to the millisecond); the exact test
// on the instant follows in the store.
constexpr std::string_view kWindowAlerts =
    "SELECT src_ip, ts, category, severity, country_code, is_vpn, vpn_provider FROM threat_alerts "
    "WHERE julianday(ts) >= julianday(?) ORDER BY id";
// On conflict the counts and texts are replaced, not added to, so correlating the same window
// twice does not double alert_count. id, first_seen and notes are left out of the update and keep
// their stored values, so first_seen stays put as the window moves on. Rows of the same source
// with another status do not conflict and are left alone.
constexpr std::string_view kUpsert =
    "INSERT INTO incidents (src_ip, first_seen, last_seen, alert_count, categories, max_severity, country_code, "
    "is_vpn, vpn_provider, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'open') "
    "ON CONFLICT(src_ip, status) DO UPDATE SET last_seen=excluded.last_seen, alert_count=excluded.alert_count, "
    "categories=excluded.categories, max_severity=excluded.max_severity, country_code=excluded.country_code, "
    "is_vpn=excluded.is_vpn, vpn_provider=excluded.vpn_provider";
constexpr std::string_view kUpdate = "UPDATE incidents SET status=?, notes=? WHERE id=?";

// Position is rank, lowest first. severity_rank returns the index and correlate turns it back into
// the name, so a new level must go in at its place in the order.
constexpr std::array<std::string_view, 4> kSeverities{"low", "medium", "high", "critical"};

// NULL and values of another type both become absent, so a caller cannot tell them apart.
std::optional<std::string> opt_text(const db::Value& v) {
    if (const std::string* t = v.as_text()) return *t;
    return std::nullopt;
}
std::optional<std::int64_t> opt_int(const db::Value& v) {
    if (const std::int64_t* i = v.as_int()) return *i;
    return std::nullopt;
}

core::Result<std::string> required_text(const db::Value& v, std::string_view column) {
    if (const std::string* t = v.as_text()) return *t;
    return core::fail(fmt::format("column {} of incidents is not text", column));
}

// Strict about the columns declared NOT NULL, where a wrong type fails the row, and lenient about
// country_code, vpn_provider and notes, where it reads as absent.
core::Result<models::Incident> decode_incident(const db::Row& r) {
    models::Incident i;
    const std::int64_t* id = r[0].as_int();
    const std::int64_t* count = r[4].as_int();
    const std::int64_t* vpn = r[8].as_int();
    if (id == nullptr || count == nullptr || vpn == nullptr)
        return core::fail("an integer column of incidents is not an integer");
    i.id = *id;
    // A stored count outside 32 bits is held at the limit instead of wrapping: 3000000000 becomes
    // 2147483647.
    i.alert_count = static_cast<std::int32_t>(std::clamp<std::int64_t>(*count, INT32_MIN, INT32_MAX));
    i.is_vpn = *vpn != 0;
    // Parallel to `columns`: texts[k] is filled from columns[k]. A new text field needs an entry
    // in both and a larger loop bound.
    std::string* texts[] = {&i.src_ip, &i.first_seen, &i.last_seen, &i.categories, &i.max_severity, &i.status};
    const std::size_t columns[] = {1, 2, 3, 5, 6, 10};
    for (std::size_t k = 0; k < 6; ++k) {
        auto t = required_text(r[columns[k]], r.names()[columns[k]]);
        if (!t) return std::unexpected(std::move(t.error()));
        *texts[k] = std::move(*t);
    }
    i.country_code = opt_text(r[7]);
    i.vpn_provider = opt_text(r[9]);
    i.notes = opt_text(r[11]);
    return i;
}

constexpr std::int64_t kFirstSecond = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z

// "YYYY-MM-DD HH:MM:SS" for any second of years 1 to 9999.
std::string sqlite_text(std::int64_t seconds) {
    using namespace std::chrono;
    const sys_seconds t{std::chrono::seconds(seconds)};
    // floor, not a plain cast, keeps times before 1970 on the right day: second -1 falls on day -1
    // with 23:59:59 left over, giving "1969-12-31 23:59:59".
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

// What correlate gathers for one source address. A count of 0 marks a group just created by the
// map, whose times are not yet set; `worst` is an index into kSeverities.
struct Group {
    std::string first_seen, last_seen;
    std::int64_t count = 0;
    std::vector<std::string> categories;
    int worst = 0;
    std::optional<std::string> country_code, vpn_provider;
    bool is_vpn = false;
};

// Works like SQL's MAX over text: absent values are skipped and the result does not depend on row
// order. "DE" followed by "US" and "US" followed by "DE" both keep "US".
void keep_greatest(std::optional<std::string>& kept, std::optional<std::string> seen) {
    if (seen && (!kept || *seen > *kept)) kept = std::move(seen);
}

}  // namespace

// The match is exact and case-sensitive, so "High" ranks 0 like an unknown text. The result stays
// within 0 to 3, which makes it usable as an index into kSeverities.
int severity_rank(std::string_view severity) noexcept {
    for (std::size_t i = 0; i < kSeverities.size(); ++i) {
        if (kSeverities[i] == severity) return static_cast<int>(i);
    }
    return 0;
}

// Shares ownership of the database's pool without keeping the Database object itself.
IncidentStore::IncidentStore(const std::shared_ptr<db::Database>& db, std::shared_ptr<db::ConnectionPool> readers)
    : pool(db->pool), readers(std::move(readers)) {}

boost::asio::awaitable<core::Status> IncidentStore::init() {
    auto created = co_await pool->execute(std::string(kCreateTable));
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return core::Status{};
}

boost::asio::awaitable<core::Result<std::vector<models::Incident>>> IncidentStore::list(
    std::optional<std::string> status) {
    db::Params params;
    if (status) params.emplace_back(std::move(*status));
    // `status` was moved from above, but a moved-from optional still holds a value, so this test
    // picks the statement that fits the number of parameters.
    auto rows = co_await read_pool().fetch_all(std::string(status ? kListStatus : kListAll), std::move(params));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::vector<models::Incident> out;
    out.reserve(rows->size());
    for (const db::Row& r : *rows) {
        auto incident = decode_incident(r);
        // One row that does not decode fails the whole list; no partial result is returned.
        if (!incident) co_return std::unexpected(std::move(incident.error()));
        out.push_back(std::move(*incident));
    }
    co_return out;
}

// Works in three steps: select and group the window's alerts, turn groups into sorted incidents,
// then upsert them one after another. The database does the rough time filter and everything after
// it happens in memory. A window start outside the supported years skips all three, and the result
// is an empty list, not an error.
boost::asio::awaitable<core::Result<std::vector<models::Incident>>> IncidentStore::correlate(
    std::int64_t hours, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    std::vector<models::Incident> built;
    // The window start as whole seconds plus the fraction of `now`, so no request can overflow it;
    // beyond years 1 to 9999 it is no time at all and the window holds nothing.
    const auto now_ns = time_point_cast<nanoseconds>(now);
    // Rounding down keeps `frac` between 0 and 999999999 even for times before 1970.
    const auto now_s = floor<seconds>(now_ns);
    const std::int64_t frac = (now_ns - now_s).count();
    // Checked first, and && stops there, so the products below stay under 3.6e15 in size and
    // cannot overflow 64 bits.
    constexpr std::int64_t kHourLimit = 1'000'000'000'000;
    const bool representable = hours > -kHourLimit && hours < kHourLimit &&
                               now_s.time_since_epoch().count() - hours * 3600 >= kFirstSecond &&
                               now_s.time_since_epoch().count() - hours * 3600 <= kLastSecond;
    if (representable) {
        // For a `now` of 1000000000.5 s and 24 hours, start_s is 999913600 and `frac` is
        // 500000000.
        const std::int64_t start_s = now_s.time_since_epoch().count() - hours * 3600;
        // One second earlier, so that SQLite's millisecond reading never drops an alert at the edge.
        db::Params params{db::Value(sqlite_text(std::max(start_s - 1, kFirstSecond)))};
        auto rows = co_await read_pool().fetch_all(std::string(kWindowAlerts), std::move(params));
        if (!rows) co_return std::unexpected(std::move(rows.error()));
        std::map<std::string, Group> groups;
        for (const db::Row& r : *rows) {
            const std::optional<std::string> ts = opt_text(r[1]);
            // An alert whose time is missing, or does not parse in the next step, cannot be placed
            // in the window and is left out.
            if (!ts) continue;
            const auto instant = core::parse_rfc3339(*ts);
            if (!instant) continue;
            const auto at_s = floor<seconds>(*instant);
            const std::int64_t at = at_s.time_since_epoch().count();
            // Whole seconds decide first and the fraction only breaks a tie. With a start of
            // 999913600.5 s, an alert at 999913600.4 s is dropped and one at exactly 999913600.5 s
            // is kept.
            if (at < start_s || (at == start_s && (*instant - at_s).count() < frac)) continue;
            // Alerts without a source address gather under the empty string as one group.
            Group& g = groups[opt_text(r[0]).value_or("")];
            // The count test is needed for the first alert: no text sorts below the empty string,
            // so first_seen would otherwise stay empty.
            if (g.count == 0 || *ts < g.first_seen) g.first_seen = *ts;
            if (g.count == 0 || *ts > g.last_seen) g.last_seen = *ts;
            ++g.count;
            // Keeps distinct categories in the order they first appear, which is by alert id
            // because the query sorts on it.
            if (auto category = opt_text(r[2]);
                category && std::find(g.categories.begin(), g.categories.end(), *category) == g.categories.end()) {
                g.categories.push_back(std::move(*category));
            }
            // A missing severity counts as low and so cannot lower a rank already reached.
            g.worst = std::max(g.worst, severity_rank(opt_text(r[3]).value_or("")));
            keep_greatest(g.country_code, opt_text(r[4]));
            g.is_vpn = g.is_vpn || opt_int(r[5]).value_or(0) != 0;
            keep_greatest(g.vpn_provider, opt_text(r[6]));
        }
        for (auto& [src_ip, g] : groups) {
            // A lone alert is not an incident; it takes two from the same source.
            if (g.count < 2) continue;
            models::Incident i;
            i.src_ip = src_ip;
            i.first_seen = std::move(g.first_seen);
            i.last_seen = std::move(g.last_seen);
            i.alert_count = static_cast<std::int32_t>(std::min<std::int64_t>(g.count, INT32_MAX));
            for (std::size_t k = 0; k < g.categories.size(); ++k) {
                if (k > 0) i.categories += ',';
                i.categories += g.categories[k];
            }
            i.max_severity = std::string(kSeverities[static_cast<std::size_t>(g.worst)]);
            i.country_code = std::move(g.country_code);
            i.is_vpn = g.is_vpn;
            i.vpn_provider = std::move(g.vpn_provider);
            i.status = "open";
            built.push_back(std::move(i));
        }
        // Worst severity first by rank, then the busiest source; the map keeps equal ones by address.
        std::stable_sort(built.begin(), built.end(), [](const models::Incident& a, const models::Incident& b) {
            // Ranks are compared because the texts would sort wrongly: alphabetically "medium"
            // comes after "low", and "critical" before both.
            const int ra = severity_rank(a.max_severity), rb = severity_rank(b.max_severity);
            return ra != rb ? ra > rb : a.alert_count > b.alert_count;
        });
        for (const auto& i : built) {
            // The order must match the nine placeholders of kUpsert; the status is written as a
            // literal there. The incidents are not moved from, since they are also the return
            // value, and the row ids are not read back into them.
            db::Params up{db::Value(i.src_ip),       db::Value(i.first_seen), db::Value(i.last_seen),
                          db::Value(i.alert_count),  db::Value(i.categories), db::Value(i.max_severity),
                          db::Value(i.country_code), db::Value(i.is_vpn),     db::Value(i.vpn_provider)};
            auto done = co_await pool->execute(std::string(kUpsert), std::move(up));
            if (!done) co_return std::unexpected(std::move(done.error()));
        }
    }
    CVT_INFO("corvantide_agent::incident", "📋 Correlated {} incidents from last {}h", built.size(), hours);
    co_return built;
}

boost::asio::awaitable<core::Result<std::vector<IncidentStore::AlertRow>>> IncidentStore::alerts_for_ip(
    std::string src_ip) {
    db::Params params{db::Value(std::move(src_ip))};
    auto rows = co_await read_pool().fetch_all(std::string(kAlertsForIpSql), std::move(params));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::vector<AlertRow> out;
    out.reserve(rows->size());
    for (const db::Row& r : *rows) {
        // Positions follow kAlertsForIpSql. Unlike list(), a value of an unexpected type does not
        // fail the call: it becomes absent, or 0, empty text or false in the fields that are not
        // optional.
        AlertRow a;
        a.id = opt_int(r[0]).value_or(0);
        a.ts = opt_text(r[1]).value_or("");
        a.src_ip = opt_text(r[2]);
        a.dst_ip = opt_text(r[3]);
        a.dst_port = opt_int(r[4]);
        a.protocol = opt_text(r[5]);
        a.category = opt_text(r[6]);
        a.process_pid = opt_int(r[7]);
        a.process_name = opt_text(r[8]);
        a.country_code = opt_text(r[9]);
        a.asn = opt_int(r[10]);
        a.is_vpn = opt_int(r[11]).value_or(0) != 0;
        a.vpn_provider = opt_text(r[12]);
        a.anomaly_score = opt_int(r[13]);
        out.push_back(std::move(a));
    }
    co_return out;
}

// Notes are written on each call, so passing none does not keep the old ones. Giving an incident a
// status that another row of the same source already has breaks UNIQUE(src_ip, status) and comes
// back as an error.
boost::asio::awaitable<core::Result<bool>> IncidentStore::update(std::int64_t id, std::string status,
                                                                 std::optional<std::string> notes) {
    db::Params params{db::Value(std::move(status)), db::Value(notes), db::Value(id)};
    auto done = co_await pool->execute(std::string(kUpdate), std::move(params));
    if (!done) co_return std::unexpected(std::move(done.error()));
    // An id that matches no row gives false, not an error.
    co_return *done > 0;
}

}  // namespace corvantide::incident
