/*
 * Tests the two background loops that keep threat data current. The upsert path fetches feed
 * entries, turns each into a row with a country looked up in GeoIp, and writes up to a limit into
 * threat_ips; it is tested as a row conversion, as a single cycle and as a timed loop. The refresh
 * loop reloads feeds and VPN lists on two separate periods and, unlike the upsert loop, waits
 * before its first round. Downloads go to a loopback server or a stub, and timing checks use lower
 * bounds so that a slow machine cannot fail them.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/blocking_pool.hpp"
#include "db/db_test_util.hpp"
#include "db/switch_util.hpp"
#include "db/threat_intel_ops.hpp"
#include "fakes/http_server.hpp"
#include "periodic/threat_intel_loops.hpp"
#include "periodic_test_util.hpp"
#include "support/async_run.hpp"
#include "support/mmdb_writer.hpp"
#include "support/paths.hpp"
#include "support/wait.hpp"
#include "threat_intel/feeds.hpp"
#include "threat_intel/indicator_table.hpp"

namespace corvantide::periodic {
namespace {

using namespace std::chrono_literals;
using db::testing::integer;
using db::testing::TestDb;
using db::testing::text;
using testing::count_of;
using testing::Running;

models::IocEntry entry(std::string ip, models::Severity severity, std::string source = "feed",
                       models::ThreatCategory category = models::ThreatCategory::MalwareC2) {
    models::IocEntry e;
    e.ip_or_cidr = std::move(ip);
    e.severity = severity;
    e.source = std::move(source);
    e.category = category;
    return e;
}

// Gives each test an empty schema and a country database that knows one network. Members are
// destroyed in reverse order, so geoip goes before the folder that holds its file.
class Upsert : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.run(db.db->init_schema()));
        std::string error;
        const auto file = dir.path() / "GeoLite2-Country.mmdb";
        ASSERT_TRUE(test::write_mmdb(
            file, "GeoLite2-Country",
            R"($tr->insert_network("81.2.69.0/24", {country=>{iso_code=>"FR",names=>{en=>"France"}}});)", &error))
            << error;
        geoip = std::make_shared<threat_intel::GeoIp>(threat_intel::geoip_open(file.string()), nullptr, nullptr,
                                                      std::nullopt);
    }
    test::TempDir dir;
    TestDb db;
    std::shared_ptr<threat_intel::GeoIp> geoip;
};

TEST_F(Upsert, RowsForFeedEntries) {
    struct Case {
        const char* name;
        models::IocEntry in;
        db::ThreatIpRow out;
    };
    // An entry without a usable country is still turned into a row, with its text unchanged and XX
    // as the code. The row has no critical level: critical and high both end up as high.
    const Case cases[] = {
        {"network: the whole text, the country of its first address",
         entry("81.2.69.0/24", models::Severity::High, "spamhaus_drop"),
         {"81.2.69.0/24", "FR", "high", "spamhaus_drop", "malware_c2"}},
        {"critical is written as high",
         entry("81.2.69.7", models::Severity::Critical),
         {"81.2.69.7", "FR", "high", "feed", "malware_c2"}},
        {"no country in the data",
         entry("198.51.100.1", models::Severity::Low, "tor", models::ThreatCategory::TorExit),
         {"198.51.100.1", "XX", "low", "tor", "tor_exit"}},
        {"not an address",
         entry("not-an-ip", models::Severity::Medium),
         {"not-an-ip", "XX", "medium", "feed", "malware_c2"}},
        {"address with a zone",
         entry("fe80::1%eth0", models::Severity::Medium),
         {"fe80::1%eth0", "XX", "medium", "feed", "malware_c2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto row = threat_ip_row(c.in, *geoip);
        EXPECT_EQ(row.ip, c.out.ip);
        EXPECT_EQ(row.country_code, c.out.country_code);
        EXPECT_EQ(row.severity, c.out.severity);
        EXPECT_EQ(row.source, c.out.source);
        EXPECT_EQ(row.category, c.out.category);
    }
}

// The real feed download against a loopback server: 2500 listed entries, the first 2000 written.
TEST_F(Upsert, CycleWritesTheFirstTwoThousandFeedEntries) {
    test::FakeHttpServer server;
    std::string list;
    for (int i = 0; i < 2500; ++i) list += fmt::format("10.{}.{}.1\n", i / 250, i % 250);
    server.set("/firehol.netset", test::FakeResponse::ok(list));
    for (const char* path : {"/drop.txt", "/edrop.txt", "/et.txt", "/tor.txt"}) {
        // The other four feeds fail, so all entries come from one list, and their failure must not
        // discard it.
        server.set(path, test::FakeResponse::with_status(503));
    }
    core::BlockingPool pool(8);
    const threat_intel::FeedUrls urls{server.url("/drop.txt"), server.url("/edrop.txt"), server.url("/firehol.netset"),
                                      server.url("/et.txt"), server.url("/tor.txt")};
    // The fetcher keeps a reference to the pool, which therefore has to outlive every cycle that
    // uses it; the URLs are copied.
    FeedFetcher fetch = [&pool, urls] { return threat_intel::fetch_all_feeds(pool, urls); };
    ::testing::internal::CaptureStdout();
    // The limit applies to the writing, not the download: the log reports 2500 while the table
    // receives 2000.
    test::run_async(upsert_cycle(*geoip, *db.db, fetch, 2000));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("🌍  2500 IPs malveillantes récupérées depuis les feeds"), std::string::npos) << out;
    EXPECT_EQ(integer(db.rows("SELECT COUNT(*) FROM threat_ips")[0][0]), 2000);
    EXPECT_EQ(db.rows("SELECT 1 FROM threat_ips WHERE ip = '10.7.249.1'").size(), 1u);  // entry 2000
    EXPECT_EQ(db.rows("SELECT 1 FROM threat_ips WHERE ip = '10.8.0.1'").size(), 0u);    // entry 2001

    // Every feed down: the line reports 0 and nothing changes.
    server.set("/firehol.netset", test::FakeResponse::with_status(503));
    ::testing::internal::CaptureStdout();
    // An empty download must not be taken as an empty list of threats, so the 2000 rows from the
    // first cycle have to remain.
    test::run_async(upsert_cycle(*geoip, *db.db, fetch, 2000));
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("🌍  0 IPs malveillantes récupérées depuis les feeds"), std::string::npos) << out;
    EXPECT_EQ(integer(db.rows("SELECT COUNT(*) FROM threat_ips")[0][0]), 2000);
}

TEST_F(Upsert, FailedWriteIsLoggedAndTheCycleGoesOn) {
    // The trigger refuses the middle of three addresses, so the test shows both that the row
    // before it is kept and that the one after it is still tried. ABORT undoes only the statement
    // that failed.
    db.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON threat_ips WHEN NEW.ip = '198.51.100.2' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    FeedFetcher fetch = []() -> boost::asio::awaitable<std::vector<models::IocEntry>> {
        co_return std::vector<models::IocEntry>{entry("198.51.100.1", models::Severity::High),
                                                entry("198.51.100.2", models::Severity::High),
                                                entry("198.51.100.3", models::Severity::High)};
    };
    ::testing::internal::CaptureStdout();
    test::run_async(upsert_cycle(*geoip, *db.db, fetch, 2000));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Erreur upsert threat_ips pour 198.51.100.2 : "), std::string::npos) << out;
    EXPECT_EQ(integer(db.rows("SELECT COUNT(*) FROM threat_ips")[0][0]), 2);
}

// The loop with the product's logic and short periods: the first cycle at once, then one per period.
TEST_F(Upsert, LoopRunsAtOnceThenEveryPeriod) {
    constexpr auto kPeriod = 50ms;
    // The fetch runs on the context's thread while the test reads from its own, hence the atomics.
    // Shared ownership keeps them alive for as long as any copy of the fetcher or handler exists.
    auto cycles = std::make_shared<std::atomic<int>>(0);
    // When each cycle began, taken by the fetch itself: a watcher's view lags by its polling.
    auto started = std::make_shared<std::array<std::atomic<std::chrono::steady_clock::rep>, 3>>();
    // Set by a handler queued on the loop's context just after the loop is spawned: the first cycle
    // begins before it runs, since nothing is awaited before it, however slow the machine; a loop
    // that waits first (even on a timer already due) lets the handler run first.
    auto queued_ran = std::make_shared<std::atomic<bool>>(false);
    auto first_after_queued = std::make_shared<std::atomic<bool>>(false);
    FeedFetcher fetch = [cycles, started, queued_ran,
                         first_after_queued]() -> boost::asio::awaitable<std::vector<models::IocEntry>> {
        const int n = ++*cycles;
        // This must be read before the first co_await in the fetch; after a suspension the queued
        // handler could have run and the flag would prove nothing.
        if (n == 1) *first_after_queued = queued_ran->load();
        if (n <= 3) (*started)[n - 1] = std::chrono::steady_clock::now().time_since_epoch().count();
        // The third cycle waits here for good: the context then ends with the loop on a timer of its
        // own, not inside a database call whose completion could arrive while the context is torn down.
        if (n >= 3) {
            boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, 24h);
            co_await forever.async_wait(boost::asio::use_awaitable);
        }
        co_return std::vector<models::IocEntry>{entry("198.51.100.1", models::Severity::High)};
    };
    ::testing::internal::CaptureStdout();
    const auto spawned = std::chrono::steady_clock::now();
    {
        // Leaving this block stops the context and joins its thread, so the checks after it read
        // values that no longer change.
        Running r;
        // Both steps are made from one handler on the context's only thread, so the loop is always
        // started or queued ahead of the flag handler. Spawning from the test thread would let the
        // two race.
        boost::asio::post(r.io, [&r, this, fetch, queued_ran] {
            boost::asio::co_spawn(r.io, upsert_threat_ips(geoip, db.db, fetch, UpsertOptions{kPeriod, 2000}),
                                  boost::asio::detached);
            boost::asio::post(r.io, [queued_ran] { *queued_ran = true; });
        });
        // Waits for the stored start time rather than the cycle counter, which is raised first: a
        // count of 3 could be seen while the third slot is still 0.
        ASSERT_TRUE(test::wait_until([&] { return (*started)[2].load() != 0; }, 20s));
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(first_after_queued->load()) << "the first cycle waited";
    // Cycle k is the tick of k - 1 periods after the start: never earlier, as timers never fire
    // early, whatever a slow cycle did to the ones after it.
    for (int k = 1; k < 3; ++k) {
        // The slot holds a raw steady_clock count, so subtracting the spawn time's own count gives
        // the offset from the start. For k = 2, the third cycle, it must be at least 100 ms.
        const auto at = std::chrono::steady_clock::duration((*started)[k]) - spawned.time_since_epoch();
        EXPECT_GE(at, k * kPeriod) << "cycle " << k + 1;
    }
    // Two cycles finished and wrote the same address, yet there is one row: the second write
    // updated the first instead of adding to it. The third cycle never gets past its fetch.
    EXPECT_EQ(integer(db.rows("SELECT COUNT(*) FROM threat_ips")[0][0]), 1);
}

// The refresh loop on a real ThreatIntel whose feeds and VPN lists are on a loopback server.
TEST(RefreshLoop, ReloadsFeedsAndVpnListsOnTheirPeriodsNeverAtStart) {
    test::FakeHttpServer server;
    server.set("/drop.txt", test::FakeResponse::ok("198.51.100.0/24 ; SBL1\n"));
    server.set("/tor.txt", test::FakeResponse::ok("198.51.100.77\n"));
    server.set("/x4b.txt", test::FakeResponse::ok("192.0.2.0/24\n"));
    server.set("/agg.txt", test::FakeResponse::ok("192.0.2.50\n"));
    TestDb db;
    ASSERT_TRUE(db.run(db.db->init_schema()));
    test::TempDir dir;
    core::BlockingPool pool(8);
    threat_intel::ThreatIntelConfig c;
    c.geoip_dir = dir.path().string();
    // Every source is pointed at the loopback server, including those given no response above, so
    // the test does not depend on the network.
    c.feeds = threat_intel::FeedUrls{server.url("/drop.txt"), server.url("/edrop.txt"), server.url("/firehol.netset"),
                                     server.url("/et.txt"), server.url("/tor.txt")};
    c.vpn = threat_intel::VpnUrls{server.url("/x4b.txt"), server.url("/agg.txt")};
    c.ipdb = threat_intel::IpDbUrls{server.url("/country.csv"), server.url("/asn.csv")};
    c.dbip_city_url = server.url("/dbip.mmdb.gz");
    c.nrd_url = server.url("/nrd.txt");
    ::testing::internal::CaptureStdout();
    // create is a coroutine, so it is run to its end here, before the loop starts. A failure
    // becomes a null pointer, which the assertion below turns into a test failure instead of a
    // crash.
    auto intel = test::run_async([&]() -> boost::asio::awaitable<std::shared_ptr<threat_intel::ThreatIntel>> {
        auto ti = co_await threat_intel::ThreatIntel::create(std::make_shared<threat_intel::IndicatorTable>(db.db),
                                                             pool, c);
        co_return ti ? *ti : nullptr;
    }());
    ASSERT_TRUE(intel);
    // Drops the requests made while the object was created, so the counts below belong to the loop
    // alone.
    server.clear_requests();
    std::chrono::steady_clock::duration first_feed{}, first_vpn{};
    {
        Running r;
        const auto start = std::chrono::steady_clock::now();
        // The first two periods are for the feeds and the VPN lists. The start time is taken
        // before the spawn, and polling can only make a request seem later, so the lower bounds
        // checked at the end hold on a slow machine.
        boost::asio::co_spawn(r.io, refresh_threat_intel_loop(intel, RefreshOptions{120ms, 300ms, 20ms}),
                              boost::asio::detached);
        ASSERT_TRUE(test::wait_until([&] { return server.count("/drop.txt") >= 1; }, 20s));
        first_feed = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(test::wait_until([&] { return server.count("/x4b.txt") >= 1; }, 20s));
        first_vpn = std::chrono::steady_clock::now() - start;
        // A third round proves that the feed timer repeats; it is due no earlier than 3 * 120 =
        // 360 ms.
        ASSERT_TRUE(test::wait_until([&] { return server.count("/drop.txt") >= 3; }, 20s));
        // A request seen by the server does not mean its entries are loaded yet, so the store is
        // awaited separately before stopping.
        ASSERT_TRUE(test::wait_until([&] { return intel->store()->len() > 0; }, 20s));
        // Downloads still running finish before their coroutines go away with the context.
        r.stop();
        // The loop's thread is already joined, so it can hand no more work to the pool. The
        // destructor of Running calls stop again, which does nothing more because the thread is no
        // longer joinable.
        pool.shutdown();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_GE(first_feed, 120ms);
    EXPECT_GE(first_vpn, 300ms);
    // The line is expected for each of the three rounds seen, but the success line only once,
    // since stopping may cut the last round short.
    EXPECT_GE(count_of(out, "🛡️  Refresh threat intelligence feeds..."), 3u) << out;
    EXPECT_GE(count_of(out, "🛡️  Refresh VPN feeds..."), 1u) << out;
    EXPECT_GE(count_of(out, "✅ Threat intel: "), 1u) << out;
    // The entries reach the database as well as the store in memory, and the text after the
    // semicolon in the feed line is not part of the stored network.
    EXPECT_EQ(db.rows("SELECT 1 FROM threat_intel WHERE ip_or_cidr = '198.51.100.0/24'").size(), 1u);
}

}  // namespace
}  // namespace corvantide::periodic
