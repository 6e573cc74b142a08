#include "threat_intel/threat_intel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "json/time_format.hpp"

// g++ 12 reports Asio's own coroutine-frame allocator as mismatched in long coroutines (a false
// positive: the frame's operator new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvantide::threat_intel {
namespace {

constexpr std::string_view kTarget = "corvantide_agent::threat_intel";

}  // namespace

std::string threat_intel_timestamp(std::chrono::system_clock::time_point time) {
    std::string text = json::time_text(std::chrono::sys_time<std::chrono::system_clock::duration>(time));
    if (!text.empty() && text.back() == 'Z') {
        text.pop_back();
        text += "+00:00";
    }
    return text;
}

ThreatIntel::ThreatIntel(std::shared_ptr<IocStore> store, std::shared_ptr<GeoIp> geoip, std::shared_ptr<VpnIntel> vpn,
                         std::shared_ptr<IndicatorDatabase> db, std::shared_ptr<NrdDb> nrd,
                         std::shared_ptr<AbuseIpDbClient> abuse, core::BlockingPool& pool, FeedUrls feeds)
    : store_(std::move(store)),
      geoip_(std::move(geoip)),
      vpn_(std::move(vpn)),
      db_(std::move(db)),
      nrd_(std::move(nrd)),
      abuse_(std::move(abuse)),
      pool_(pool),
      feeds_(std::move(feeds)) {}

boost::asio::awaitable<void> threat_intel_refresh_vpn(std::shared_ptr<VpnIntel> vpn) { co_await vpn->refresh(); }

boost::asio::awaitable<core::Result<std::shared_ptr<ThreatIntel>>> ThreatIntel::create(
    std::shared_ptr<IndicatorDatabase> db, core::BlockingPool& pool, ThreatIntelConfig config) {
    // Indicators stored by earlier refreshes, so that matching works before the first refresh.
    auto store = std::make_shared<IocStore>();
    std::vector<models::IocEntry> stored;
    if (db) {
        auto rows = co_await db->load_threat_intel();
        if (rows) stored = std::move(*rows);  // an unreadable table starts the store empty
    }
    store->replace_all(std::move(stored));
    CVT_INFO(kTarget, "✅ {} IOCs chargées depuis la DB", store->len());

    // GeoIP databases, fetching DB-IP City Lite first when there is no GeoLite2 City file.
    const std::string dir = config.geoip_dir.value_or(".");
    co_await ensure_dbip_city_lite(pool, dir, config.dbip_city_url);
    auto country = geoip_open(fmt::format("{}/{}", dir, kCountryDbFile));
    auto asn = geoip_open(fmt::format("{}/{}", dir, kAsnDbFile));
    auto city = geoip_open(fmt::format("{}/{}", dir, kCityDbFile));
    if (!city) city = geoip_open(fmt::format("{}/{}", dir, kDbIpCityFile));
    const bool database_mode = country || asn || city;

    // Public CSV range tables only when no database opened.
    std::optional<IpDb> tables;
    if (!database_mode) {
        CVT_INFO(kTarget, "🌐 MaxMind/DB-IP absents, activation du fallback GeoIP public (ip-location-db)");
        tables = co_await IpDb::load(pool, dir, config.ipdb);
    }

    // One GeoIP over whatever opened; empty, it answers every lookup with nothing.
    auto geoip = std::make_shared<GeoIp>(std::move(country), std::move(asn), std::move(city), std::move(tables));
    if (geoip->empty()) {
        CVT_WARN(kTarget, "⚠️  GeoIP indisponible (aucune DB chargée)");
    } else {
        CVT_INFO(kTarget, "✅ GeoIP opérationnel ({})", database_mode ? "MaxMind/DB-IP mmdb" : "fallback CSV public");
    }

    // Newly registered domains; without the list that detector stays silent.
    std::shared_ptr<NrdDb> nrd;
    if (auto list = co_await NrdDb::load(pool, dir, config.nrd_url)) {
        CVT_INFO(kTarget, "✅ NRD feed chargé: {} domaines <14j", list->size());
        nrd = std::make_shared<NrdDb>(std::move(*list));
    } else {
        CVT_WARN(kTarget, "⚠️  NRD feed indisponible (lookup newly-registered désactivé)");
    }

    // VPN lists load in the background; until then every VPN lookup finds nothing.
    auto vpn = std::make_shared<VpnIntel>(pool, std::move(config.vpn));
    auto background = config.background ? *config.background : co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(background, threat_intel_refresh_vpn(vpn), boost::asio::detached);

    // AbuseIPDB, only with a key (an empty one counts).
    std::shared_ptr<AbuseIpDbClient> abuse;
    if (config.abuseipdb_key) {
        CVT_INFO(kTarget, "🔑 AbuseIPDB client initialisé (clé configurée)");
        abuse = std::make_shared<AbuseIpDbClient>(pool, *config.abuseipdb_key, std::move(config.abuseipdb_base_url));
    } else {
        CVT_INFO(kTarget, "ℹ️  AbuseIPDB désactivé (aucune clé API — définissez ABUSEIPDB_API_KEY ou via profile)");
    }

    co_return std::make_shared<ThreatIntel>(std::move(store), std::move(geoip), std::move(vpn), std::move(db),
                                            std::move(nrd), std::move(abuse), pool, std::move(config.feeds));
}

boost::asio::awaitable<core::Result<std::size_t>> ThreatIntel::refresh_feeds() {
    std::vector<models::IocEntry> entries = co_await fetch_all_feeds(pool_, feeds_);
    CVT_INFO(kTarget, "Fetched {} entries from feeds", entries.size());
    if (!db_) co_return core::fail("threat_intel: no database");

    // Named rather than built inside the co_await expression: g++ 12 mishandles such temporaries.
    std::string timestamp = threat_intel_timestamp(std::chrono::system_clock::now());
    auto merged = co_await db_->merge_threat_intel(entries, std::move(timestamp));
    if (!merged) co_return std::unexpected(merged.error());
    entries.clear();

    auto rows = co_await db_->load_threat_intel();
    if (!rows) co_return std::unexpected(rows.error());
    const std::size_t count = rows->size();
    store_->replace_all(std::move(*rows));
    co_return count;
}

}  // namespace corvantide::threat_intel
