/*
 * Exercises start-up and feed refresh of the threat intelligence facade without a real database or
 * network. A map stands in for the table, and a local HTTP server stands in for the download
 * hosts; a path with no answer set makes its download fail. The start-up tests prepare rows, files
 * and answers first, then build the facade, because loading happens during that build. The refresh
 * tests build first and set the feed answers afterwards, then compare three things: the returned
 * count, the table and the in-memory store that lookups use.
 */
#include "threat_intel/threat_intel.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/blocking_pool.hpp"
#include "fakes/http_server.hpp"
#include "support/async_run.hpp"
#include "support/mmdb_writer.hpp"
#include "support/paths.hpp"

namespace corvantide::threat_intel {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;
using test::FakeHttpServer;
using test::FakeResponse;

// The table as a map keyed by indicator, merged the way the upsert statement does it.
class MemoryIndicatorDatabase : public IndicatorDatabase {
public:
    // Both times are equal when a row is inserted; a later merge moves only last_seen.
    struct Row {
        models::IocEntry entry;
        std::string first_seen, last_seen;
    };

    // When false, a merge reports success but writes nothing and records no timestamp.
    bool store_threat_intel = true;
    bool fail_load = false;
    // Index of the merged entry at which the merge fails. SIZE_MAX is never reached, so by default
    // merges succeed.
    std::size_t fail_merge_at = SIZE_MAX;
    std::vector<std::string> order;  // insertion order, as SQLite returns rows of this table
    std::map<std::string, Row> rows;
    // One item for each merge that gets past the storage switch, including a merge that fails
    // later, since a rollback does not remove it.
    std::vector<std::string> timestamps;

    boost::asio::awaitable<core::Result<std::vector<models::IocEntry>>> load_threat_intel() override {
        if (fail_load) co_return core::fail("no such table: threat_intel");
        std::vector<models::IocEntry> out;
        // at() throws for a key without a row, so order and rows must hold the same keys; each
        // path that changes one changes the other.
        for (const auto& key : order) out.push_back(rows.at(key).entry);
        co_return out;
    }

    boost::asio::awaitable<core::Status> merge_threat_intel(std::span<const models::IocEntry> entries,
                                                            std::string timestamp) override {
        if (!store_threat_intel) co_return core::Status{};
        // Copies taken before the first write let a failure halfway undo the whole batch, as a
        // rolled-back transaction would.
        auto saved_rows = rows;
        auto saved_order = order;
        timestamps.push_back(timestamp);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // The check comes before entry i is applied. With fail_merge_at = 1, entry 0 has
            // already been written and is undone here. An index at or past the end of the batch
            // never fails.
            if (i == fail_merge_at) {
                rows = std::move(saved_rows);
                order = std::move(saved_order);
                co_return core::fail("database is locked");
            }
            const models::IocEntry& e = entries[i];
            auto it = rows.find(e.ip_or_cidr);
            if (it == rows.end()) {
                // A new indicator keeps its entry unchanged, and its key goes to the end of the
                // insertion order. A conflict below leaves that position alone.
                rows.emplace(e.ip_or_cidr, Row{e, timestamp, timestamp});
                order.push_back(e.ip_or_cidr);
                continue;
            }
            models::IocEntry& old = it->second.entry;
            // These three values need the old row, so they are worked out before the assignment
            // below overwrites it. Confidence never drops; actor and report URL fall back to the
            // old ones when the new entry has none.
            const auto confidence = std::max(old.confidence, e.confidence);
            auto actor = e.actor ? e.actor : old.actor;
            auto report = e.report_url ? e.report_url : old.report_url;
            old = e;
            old.confidence = confidence;
            old.actor = std::move(actor);
            old.report_url = std::move(report);
            it->second.last_seen = timestamp;
        }
        co_return core::Status{};
    }

    // Puts a row straight into the table, bypassing the merge, its switch and its failures. The
    // text must be new: emplace would keep the existing row while order gained a second copy of
    // the key, and a load would then return that row twice.
    void add(std::string text, std::string source = "stored") {
        models::IocEntry e;
        e.ip_or_cidr = text;
        e.source = std::move(source);
        rows.emplace(text, Row{e, "t0", "t0"});
        // The text is moved only here, after the entry and the map key have taken their copies.
        order.push_back(std::move(text));
    }
};

constexpr const char* kStartupAsnInserts =
    R"($tr->insert_network("81.2.69.0/24", {autonomous_system_number=>20712,autonomous_system_organization=>"AA"});)";

class ThreatIntelStartup : public ::testing::Test {
protected:
    test::TempDir dir;
    FakeHttpServer server;
    core::BlockingPool pool{8};
    // Shared with the facade, so a test can still flip the failure switches and inspect the rows
    // after the build.
    std::shared_ptr<MemoryIndicatorDatabase> db = std::make_shared<MemoryIndicatorDatabase>();

    // Points every download at the fake server, so a test chooses what is online by setting
    // answers. Without a key no AbuseIPDB client is created.
    ThreatIntelConfig config(std::optional<std::string> key = std::nullopt) {
        ThreatIntelConfig c;
        // A fresh temporary directory, so the only databases found are those the test wrote or the
        // start-up stored there.
        c.geoip_dir = dir.path().string();
        c.abuseipdb_key = std::move(key);
        c.feeds = FeedUrls{server.url("/drop.txt"), server.url("/edrop.txt"), server.url("/firehol.netset"),
                           server.url("/et.txt"), server.url("/tor.txt")};
        c.vpn = VpnUrls{server.url("/x4b.txt"), server.url("/agg.txt")};
        c.ipdb = IpDbUrls{server.url("/country.csv"), server.url("/asn.csv")};
        c.dbip_city_url = server.url("/dbip.mmdb.gz");
        c.nrd_url = server.url("/nrd.txt");
        c.abuseipdb_base_url = server.url("/api/v2");
        return c;
    }

    // Builds the facade, also noting whether a listed VPN address was already known right after it
    // returned, then lets the background loader finish.
    std::shared_ptr<ThreatIntel> build(ThreatIntelConfig c, bool* vpn_known_at_once = nullptr) {
        // The coroutine uses the lambda's reference captures. They stay valid because the
        // temporary lambda lives until the end of this full expression, and run_async returns only
        // after the coroutine has finished.
        return test::run_async([&]() -> boost::asio::awaitable<std::shared_ptr<ThreatIntel>> {
            auto ti = co_await ThreatIntel::create(db, pool, std::move(c));
            // EXPECT rather than ASSERT, because a fatal assertion contains a plain return, which
            // a coroutine does not allow.
            EXPECT_TRUE(ti);
            // Nothing is awaited between create() returning and this lookup, so it sees the VPN
            // lists as they were at that moment.
            if (vpn_known_at_once) *vpn_known_at_once = (*ti)->vpn()->check_ip(make_address("192.0.2.50")).has_value();
            co_return *ti;
        }());
    }
};

// The table cannot be read and no download has an answer, yet the facade must still be built, with
// each feature empty or null and a log line for each.
TEST_F(ThreatIntelStartup, OfflineStartDegradesEveryFeature) {
    db->fail_load = true;
    // Capturing starts before the build and ends after it, because the start-up messages are
    // printed in between.
    testing::internal::CaptureStdout();
    auto ti = build(config());
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ti);
    EXPECT_EQ(ti->store()->len(), 0u);
    EXPECT_TRUE(ti->geoip()->empty());
    EXPECT_EQ(ti->nrd(), nullptr);
    EXPECT_EQ(ti->abuse(), nullptr);
    // The database handle stays available even though loading from it failed.
    EXPECT_EQ(ti->db(), db);
    EXPECT_EQ(ti->geoip()->lookup(make_address("81.2.69.1")), GeoInfo{});
    for (const char* line :
         {"✅ 0 IOCs chargées depuis la DB",
          "🌐 MaxMind/DB-IP absents, activation du fallback GeoIP public (ip-location-db)",
          "⚠️  GeoIP indisponible (aucune DB chargée)", "⚠️  NRD feed indisponible (lookup newly-registered désactivé)",
          "ℹ️  AbuseIPDB désactivé (aucune clé API — définissez ABUSEIPDB_API_KEY ou via profile)"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // Exactly one request for each list: the fallback was tried, and a failure is not retried
    // during start-up.
    EXPECT_EQ(server.count("/country.csv"), 1u);
    EXPECT_EQ(server.count("/asn.csv"), 1u);
}

// Three rows are stored but two are loaded: the IPv6 network does not count, neither in the store
// nor in the log line.
TEST_F(ThreatIntelStartup, StoredIndicatorsFeedsAndListsComeTogether) {
    db->add("203.0.113.7");
    db->add("198.51.100.0/24");
    db->add("2001:db8::/32");
    server.set("/nrd.txt", FakeResponse::ok("fresh.example\n"));
    server.set("/agg.txt", FakeResponse::ok("192.0.2.50\n"));
    // Only the country list is served. One of the two CSV lists is enough for the fallback to
    // report itself as working.
    server.set("/country.csv", FakeResponse::ok("8.8.8.0,8.8.8.255,US\n"));
    testing::internal::CaptureStdout();
    // Starts as true, so the expectation below passes only if build() really stored a negative
    // answer.
    bool vpn_known_at_once = true;
    auto ti = build(config(std::string()), &vpn_known_at_once);
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(ti->store()->len(), 2u);
    EXPECT_TRUE(ti->store()->lookup(make_address("198.51.100.9")));
    EXPECT_NE(log.find("✅ 2 IOCs chargées depuis la DB"), std::string::npos);
    EXPECT_NE(log.find("✅ GeoIP opérationnel (fallback CSV public)"), std::string::npos);
    EXPECT_EQ(ti->geoip()->lookup(make_address("8.8.8.8")).country_code, "US");
    ASSERT_NE(ti->nrd(), nullptr);
    // The feed lists fresh.example; a name below a listed domain matches as well.
    EXPECT_TRUE(ti->nrd()->is_newly_registered("www.fresh.example"));
    EXPECT_NE(log.find("✅ NRD feed chargé: 1 domaines <14j"), std::string::npos);
    ASSERT_NE(ti->abuse(), nullptr) << "an empty key still creates the client";
    EXPECT_NE(log.find("🔑 AbuseIPDB client initialisé (clé configurée)"), std::string::npos);

    EXPECT_FALSE(vpn_known_at_once) << "the constructor does not wait for the VPN lists";
    EXPECT_TRUE(ti->vpn()->last_refresh());
    // Asks about a moment two minutes ahead, well clear of the early lookup in build() that found
    // nothing.
    EXPECT_TRUE(ti->vpn()->check_v4(*parse_ipv4("192.0.2.50"), VpnIntel::Clock::now() + std::chrono::minutes(2)));
}

// An ASN database alone counts as working GeoIP, so neither CSV list is requested, while the
// missing city database still causes one DB-IP download attempt.
TEST_F(ThreatIntelStartup, AMaxMindFileSkipsTheCsvFallback) {
    std::string error;
    ASSERT_TRUE(test::write_mmdb(dir.path() / "GeoLite2-ASN.mmdb", "GeoLite2-ASN", kStartupAsnInserts, &error))
        << error;
    testing::internal::CaptureStdout();
    auto ti = build(config());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("✅ GeoIP opérationnel (MaxMind/DB-IP mmdb)"), std::string::npos);
    EXPECT_EQ(server.count("/country.csv"), 0u);
    EXPECT_EQ(server.count("/asn.csv"), 0u);
    EXPECT_EQ(server.count("/dbip.mmdb.gz"), 1u);  // no city file: DB-IP is tried (and fails here)
    EXPECT_EQ(ti->geoip()->lookup(make_address("81.2.69.1")).asn, 20712u);
    EXPECT_FALSE(ti->geoip()->has_ipdb());
}

// Both files cover the same /24 with different city names, so the name returned shows which
// database answered. Having a city file also makes the DB-IP download unnecessary.
TEST_F(ThreatIntelStartup, GeoLiteCityIsPreferredToDbIp) {
    std::string error;
    ASSERT_TRUE(test::write_mmdb(dir.path() / "GeoLite2-City.mmdb", "GeoLite2-City",
                                 R"($tr->insert_network("81.2.69.0/24", {city=>{names=>{en=>"London"}}});)", &error))
        << error;
    ASSERT_TRUE(test::write_mmdb(dir.path() / "dbip-city-lite.mmdb", "DBIP-City-Lite",
                                 R"($tr->insert_network("81.2.69.0/24", {city=>{names=>{en=>"Elsewhere"}}});)", &error))
        << error;
    auto ti = build(config());
    EXPECT_EQ(ti->geoip()->lookup(make_address("81.2.69.1")).city, "London");
    EXPECT_EQ(server.count("/dbip.mmdb.gz"), 0u);
}

class ThreatIntelRefresh : public ThreatIntelStartup {
protected:
    std::shared_ptr<ThreatIntel> ti;
    void SetUp() override {
        db->add("192.0.2.1", "old_feed");
        ti = build(config());
        server.set("/drop.txt", FakeResponse::ok("10.0.0.0/8 ; SBL1\n"));
        server.set("/tor.txt", FakeResponse::ok("10.0.0.0/8\n5.5.5.5\n"));
    }
    // Gives the number of indicators loaded after the merge, or the database error that stopped
    // the refresh.
    core::Result<std::size_t> refresh() { return test::run_async(ti->refresh_feeds()); }
};

TEST_F(ThreatIntelRefresh, MergesFeedsAndReloadsTheWholeTable) {
    auto count = refresh();
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(*count, 3u);
    EXPECT_EQ(ti->store()->len(), 3u);
    EXPECT_EQ(ti->store()->lookup(make_address("192.0.2.1"))->source, "old_feed");  // kept although no feed lists it
    const auto m = ti->store()->lookup(make_address("10.1.2.3"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->source, "tor_exits");  // the later feed's attributes
    EXPECT_EQ(m->confidence, 100);
    EXPECT_EQ(db->rows.at("10.0.0.0/8").entry.report_url, "https://www.torproject.org/");
    // All feeds go into a single merge under one timestamp, so a failure cannot leave some of them
    // stored.
    ASSERT_EQ(db->timestamps.size(), 1u);
    EXPECT_TRUE(db->timestamps[0].ends_with("+00:00")) << db->timestamps[0];
}

// Covers both places where the database can fail. A failing merge rolls back, so table and store
// both keep one row. A failing load comes after a successful merge, so the table has the new rows
// but the store keeps its old contents.
TEST_F(ThreatIntelRefresh, DatabaseFailuresLeaveTheStoreAsItWas) {
    db->fail_merge_at = 1;
    auto failed = refresh();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "database is locked");
    EXPECT_EQ(db->rows.size(), 1u);
    EXPECT_EQ(ti->store()->len(), 1u);

    // Lets the merge succeed this time, so that the reload is the step that fails.
    db->fail_merge_at = SIZE_MAX;
    db->fail_load = true;
    EXPECT_FALSE(refresh());
    EXPECT_EQ(ti->store()->len(), 1u);
    EXPECT_FALSE(ti->store()->lookup(make_address("5.5.5.5")));
}

// The merge succeeds without writing, so the reload finds only the row stored beforehand and the
// downloaded indicators never reach the store.
TEST_F(ThreatIntelRefresh, SwitchedOffStorageStillReloadsTheTable) {
    db->store_threat_intel = false;
    auto count = refresh();
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1u);
    EXPECT_FALSE(ti->store()->lookup(make_address("5.5.5.5")));
}

// The fraction has as many digits as the value needs, in groups of three: none for a whole second,
// .120 for 120 ms and .000001 for 1 µs. The UTC offset is written as +00:00.
TEST(ThreatIntelTimestamp, OffsetAndFractionDigits) {
    using namespace std::chrono;
    const sys_seconds base = sys_days{year{2026} / 12 / 15} + hours(19) + minutes(5) + seconds(7);
    EXPECT_EQ(threat_intel_timestamp(base), "2026-12-15T19:05:07+00:00");
    EXPECT_EQ(threat_intel_timestamp(base + milliseconds(120)), "2026-12-15T19:05:07.120+00:00");
    EXPECT_EQ(threat_intel_timestamp(base + microseconds(1)), "2026-12-15T19:05:07.000001+00:00");
}

}  // namespace
}  // namespace corvantide::threat_intel
