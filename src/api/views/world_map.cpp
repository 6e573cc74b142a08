// GET /api/world-attacks: one point per hostile address (feed addresses, alert sources, addresses
// seen probing), placed by GeoIP, else at its country's centroid, else at 0, 0.

#include <array>
#include <set>

#include "api/views/support.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/row_read.hpp"
#include "db/view_reads.hpp"
#include "json/writer.hpp"
#include "models/enums.hpp"
#include "state/app_state.hpp"
#include "threat_intel/geoip.hpp"
#include "threat_intel/threat_intel.hpp"

namespace corvantide::api::views {

namespace {

namespace asio = boost::asio;

// What this family of handlers works on.
struct WorldMapViews {
    ViewStore store;
    std::shared_ptr<threat_intel::GeoIp> geoip;
    std::shared_ptr<threat_intel::ThreatIntel> threat_intel;
};

WorldMapViews world_map_views(const state::AppState& state) {
    return {view_store(state), state.geoip, state.threat_intel};
}

struct Centroid {
    std::string_view code;
    double latitude;
    double longitude;
};

// Codes are compared exactly, in upper case. The array size has to follow the entries: too many do
// not compile, and too few leave blank entries at 0, 0.
constexpr std::array<Centroid, 31> kCentroids{{
    {"US", 39, -98},      {"CN", 35, 105},    {"RU", 61.5, 105},   {"DE", 51, 10},       {"BR", -14, -51},
    {"IN", 20.5, 78.9},   {"GB", 55.3, -3.4}, {"FR", 46.2, 2.2},   {"JP", 36, 138},      {"KR", 36.5, 127.9},
    {"NL", 52.1, 5.2},    {"IT", 43, 12.5},   {"CA", 56, -106},    {"AU", -25.2, 133.7}, {"ZA", -30.5, 22.9},
    {"SE", 60.1, 18.6},   {"PL", 51.9, 19.1}, {"ES", 40.4, -3.7},  {"UA", 48.3, 31.1},   {"RO", 45.9, 24.9},
    {"TR", 38.9, 35},     {"VN", 14, 108.2},  {"IR", 32.4, 53.6},  {"ID", -0.7, 113.9},  {"MX", 23.6, -102.5},
    {"AR", -38.4, -63.6}, {"PK", 30.3, 69.3}, {"TH", 15.8, 100.9}, {"EG", 26.8, 30.8},   {"BD", 23.6, 90.3},
    {"NG", 9, 8.6},
}};

constexpr std::string_view kFeedSql =
    "SELECT ip, country_code, severity, source, category FROM threat_ips ORDER BY last_seen DESC LIMIT ?";
constexpr std::int64_t kFeedRows = 200;
constexpr std::int64_t kAlertSources = 100;

struct AttackPoint {
    std::string ip;
    std::string country_code;
    double latitude = 0;
    double longitude = 0;
    // Set only from GeoIP, never from a centroid; when empty, text() leaves the key out instead of
    // writing null.
    std::optional<std::string> city;
    std::string severity;
    std::string source;
    std::string category;
};

// Collects the points with one entry per address. The first add for an address wins, so the order
// of the calls ranks the sources: an address in the feed keeps its feed severity and category even
// if it also shows up in alerts or as a dynamic threat.
class PointList {
public:
    // The GeoIP object is borrowed, not owned, so it must outlive the list.
    explicit PointList(const threat_intel::GeoIp* geoip) : geoip_(geoip) {}

    void add(std::string_view address, std::string country_code, std::string severity, std::string source,
             std::string category) {
        // A range is reduced to the address before its slash: a.b.c.0/24 becomes a.b.c.0. Without
        // a slash find returns npos and substr keeps the whole text.
        std::string ip(address.substr(0, address.find('/')));
        // A repeat stops here, before the GeoIP lookup.
        if (!seen_.insert(ip).second) return;
        AttackPoint p{ip,
                      std::move(country_code),
                      0,
                      0,
                      std::nullopt,
                      std::move(severity),
                      std::move(source),
                      std::move(category)};
        auto geo = geo_for_text(geoip_, ip);
        // Half a position is not used: with only one coordinate known, the point falls back to its
        // country's centroid.
        if (geo && geo->latitude && geo->longitude) {
            p.latitude = *geo->latitude;
            p.longitude = *geo->longitude;
            p.city = geo->city;
        } else {
            for (const auto& c : kCentroids) {
                // A code without an entry, such as "XX" or an empty one, leaves the point at 0, 0.
                if (c.code == p.country_code) {
                    p.latitude = c.latitude;
                    p.longitude = c.longitude;
                    break;
                }
            }
        }
        points_.push_back(std::move(p));
    }

    std::string text() const {
        auto w = json::Writer::compact();
        json::ListWriter list(w);
        for (const auto& p : points_) {
            json::ObjectWriter o(list.element());
            o.field_str("ip", p.ip);
            o.field_str("country_code", p.country_code);
            o.field_f64("latitude", p.latitude);
            o.field_f64("longitude", p.longitude);
            if (p.city) o.field_str("city", *p.city);
            o.field_str("severity", p.severity);
            o.field_str("source", p.source);
            o.field_str("category", p.category);
            o.end();
        }
        list.end();
        return w.take();
    }

private:
    const threat_intel::GeoIp* geoip_;
    std::set<std::string, std::less<>> seen_;
    std::vector<AttackPoint> points_;
};

// Tests run from the highest bound down and each bound is inclusive: 100 is critical, 99 high, 50
// high, 49 medium, 25 medium and 24 low.
std::string_view severity_of_score(std::uint64_t score) {
    if (score >= 100) return "critical";
    if (score >= 50) return "high";
    if (score >= 25) return "medium";
    return "low";
}

asio::awaitable<Response> world_attacks(WorldMapViews h, RouteContext&) {
    // h lives in the coroutine frame until the answer is made, so this raw pointer stays good
    // across the waits below.
    const threat_intel::GeoIp* geoip = h.geoip.get();
    PointList points(geoip);

    // A failed query only drops this source; the others still give their points.
    if (auto rows = co_await fetch_all(h.store, kFeedSql, params_of(kFeedRows))) {
        for (const auto& row : *rows) {
            auto text = [&](std::string_view c) { return db::column_text(row, c).value_or(""); };
            points.add(text("ip"), text("country_code"), text("severity"), text("source"), text("category"));
        }
    }
    // The newest sources are found from the newest alerts backwards instead of by grouping every alert.
    core::Result<std::vector<db::Row>> sources = core::fail("no database");
    // Without a pool, sources keeps the failure it started with, and the check below skips the
    // alerts just as after a failed read.
    if (db::ConnectionPool* pool = read_pool(h.store)) {
        auto job = [](db::Connection& c) { return db::newest_alert_sources(c, kAlertSources); };
        sources = co_await pool->run(std::move(job));
    }
    if (auto& rows = sources) {
        for (const auto& row : *rows) {
            const std::string src = db::column_text(row, "src_ip").value_or("");
            // An alert without a source address has no point to make.
            if (src.empty()) continue;
            points.add(src, db::column_text(row, "country_code").value_or("XX"),
                       db::column_text(row, "severity").value_or("medium"), "behavioral",
                       db::column_text(row, "category").value_or("unknown"));
        }
    }
    if (h.threat_intel && h.threat_intel->store()) {
        for (const auto& d : h.threat_intel->store()->dynamic_threats()) {
            auto geo = geo_for_text(geoip, d.ip);
            // The country is taken from GeoIP here, as add only looks up the position and city;
            // without one, "XX" is used.
            std::string country = geo && geo->country_code ? *geo->country_code : std::string("XX");
            points.add(d.ip, std::move(country), std::string(severity_of_score(d.score)), "dynamic",
                       std::string(models::debug_text(d.category)));
        }
    }
    co_return json_text_ok(points.text());
}

}  // namespace

std::vector<NamedHandler> world_map_handlers() {
    return {{"world_attacks", with_handles(world_map_views, world_attacks)}};
}

}  // namespace corvantide::api::views
