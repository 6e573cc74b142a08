/*
 * Checks the lookup of an address's place and network owner, and the download that installs a city
 * database. Lookup tests write small databases into a temporary directory, open them and ask for
 * addresses, which shows which source wins when several know the same field. The download fixture
 * reuses that directory and adds a fake server; its tests set the age of the installed file, run
 * the download and read the file back. The run() helper returns nothing, so the outcome is seen in
 * the files and the request count.
 */
#include "threat_intel/geoip.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/blocking_pool.hpp"
#include "fakes/http_server.hpp"
#include "support/async_run.hpp"
#include "support/mmdb_writer.hpp"
#include "support/paths.hpp"
#include "core/files.hpp"
#include "threat_intel/ip_ranges.hpp"
#include "support/gzip_util.hpp"

namespace corvantide::threat_intel {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;
using test::FakeHttpServer;
using test::FakeResponse;

// Perl statements handed to the database writer through make(). The records leave gaps for the
// lookup to deal with: the second has a continent but no country, and the third has a country code
// with a French name only.
constexpr const char* kCountryInserts = R"(
$tr->insert_network("81.2.69.0/24", {country=>{iso_code=>"GB",names=>{en=>"United Kingdom",fr=>"Royaume-Uni"}},
                                     continent=>{names=>{en=>"Europe"}}});
$tr->insert_network("89.160.20.0/24", {continent=>{names=>{en=>"Europe"}}});
$tr->insert_network("2.125.160.0/24", {country=>{iso_code=>"XK",names=>{fr=>"Kosovo"}}});
$tr->insert_network("2a00:1450::/32", {country=>{iso_code=>"DE",names=>{en=>"Germany"}}});
)";

// Covers the same IPv4 networks with answers that can be told apart: "ZZ" and "Wrong" must lose to
// the Country database, "Sweden" fills a gap there, and the English "Kosovo" must stay unused.
constexpr const char* kCityInserts = R"(
$tr->insert_network("81.2.69.0/24", {city=>{names=>{en=>"London"}},location=>{latitude=>51.5,longitude=>-0.1},
                                     country=>{iso_code=>"ZZ",names=>{en=>"Wrong"}}});
$tr->insert_network("89.160.20.0/24", {city=>{names=>{en=>"Linkoping"}},country=>{iso_code=>"SE",names=>{en=>"Sweden"}}});
$tr->insert_network("2.125.160.0/24", {country=>{iso_code=>"XK",names=>{en=>"Kosovo"}}});
)";

// The second network has a number but no organisation, a gap that the range table fills in a later
// test.
constexpr const char* kAsnInserts = R"(
$tr->insert_network("81.2.69.0/24", {autonomous_system_number=>20712,autonomous_system_organization=>"Andrews & Arnold"});
$tr->insert_network("8.8.8.0/24", {autonomous_system_number=>15169});
)";

class GeoIpTest : public ::testing::Test {
protected:
    test::TempDir dir;

    // A failed write marks the test as failed with the writer's error, but the path is still
    // returned.
    std::string make(const char* name, const char* type, const char* inserts) {
        const auto path = (dir.path() / name).string();
        std::string error;
        EXPECT_TRUE(test::write_mmdb(path, type, inserts, &error)) << error;
        return path;
    }
};

TEST_F(GeoIpTest, CombinesCountryAsnAndCityWithTheirPrecedence) {
    GeoIp geo(geoip_open(make("c.mmdb", "GeoLite2-Country", kCountryInserts)),
              geoip_open(make("a.mmdb", "GeoLite2-ASN", kAsnInserts)),
              geoip_open(make("city.mmdb", "GeoLite2-City", kCityInserts)), std::nullopt);
    // Checked first, since a database that did not open would look like wrong precedence further
    // down.
    ASSERT_TRUE(geo.has_country() && geo.has_asn() && geo.has_city());

    const GeoInfo london = geo.lookup(make_address("81.2.69.160"));
    EXPECT_EQ(london.country_code, "GB");
    EXPECT_EQ(london.country_name, "United Kingdom");  // the Country database wins over the City one
    EXPECT_EQ(london.continent, "Europe");
    EXPECT_EQ(london.city, "London");
    EXPECT_EQ(london.latitude, 51.5);
    EXPECT_EQ(london.longitude, -0.1);
    EXPECT_EQ(london.asn, 20712u);
    EXPECT_EQ(london.asn_org, "Andrews & Arnold");

    // No "country" in the Country record: code and name come from the City record.
    const GeoInfo se = geo.lookup(make_address("89.160.20.1"));
    EXPECT_EQ(se.country_code, "SE");
    EXPECT_EQ(se.country_name, "Sweden");
    EXPECT_EQ(se.continent, "Europe");
    // This City record has no location, so the coordinates stay unset and do not become zero.
    EXPECT_FALSE(se.latitude);

    // A code without an English name: the City database's name is not used.
    const GeoInfo xk = geo.lookup(make_address("2.125.160.5"));
    EXPECT_EQ(xk.country_code, "XK");
    EXPECT_FALSE(xk.country_name);

    EXPECT_EQ(geo.lookup(make_address("2a00:1450::5")).country_code, "DE");
    // An address that none of the databases covers gives an empty result, not an error.
    EXPECT_EQ(geo.lookup(make_address("10.0.0.1")), GeoInfo{});
}

TEST_F(GeoIpTest, AsnOnlyAndEmptySets) {
    GeoIp asn_only(nullptr, geoip_open(make("a.mmdb", "GeoLite2-ASN", kAsnInserts)), nullptr, std::nullopt);
    // Comparing the whole struct also shows that no other field was filled in.
    GeoInfo expected;
    expected.asn = 20712;
    expected.asn_org = "Andrews & Arnold";
    EXPECT_EQ(asn_only.lookup(make_address("81.2.69.1")), expected);

    // A null reader stands for an absent database; with all of them absent, lookups still work and
    // find nothing for either address family.
    GeoIp none(nullptr, nullptr, nullptr, std::nullopt);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.lookup(make_address("81.2.69.1")), GeoInfo{});
    EXPECT_EQ(none.lookup(make_address("2001:db8::1")), GeoInfo{});
}

TEST_F(GeoIpTest, RangeTablesFillOnlyEmptyFieldsOfIpv4Addresses) {
    // The table's number, 99999, differs from the 15169 in the database, so the test can tell
    // which of them won.
    IpDb tables({{"US", *parse_ipv4("8.8.8.0"), *parse_ipv4("8.8.8.255")}},
                {{"Google LLC", *parse_ipv4("8.8.8.0"), *parse_ipv4("8.8.8.255"), 99999}});
    GeoIp geo(nullptr, geoip_open(make("a.mmdb", "GeoLite2-ASN", kAsnInserts)), nullptr, tables);
    const GeoInfo g = geo.lookup(make_address("8.8.8.8"));
    EXPECT_EQ(g.country_code, "US");
    EXPECT_EQ(g.asn, 15169u);            // the database's number stays
    EXPECT_EQ(g.asn_org, "Google LLC");  // the missing organisation comes from the table
    // An IPv4 address written in its IPv6-mapped form is looked up as IPv4.
    EXPECT_EQ(geo.lookup(make_address("::ffff:8.8.8.8")).country_code, "US");

    GeoIp tables_only(nullptr, nullptr, nullptr, tables);
    // The last 32 bits, 0808 0808 in hex, equal the IPv4 address used above, but this is a true
    // IPv6 address, so the tables do not apply.
    EXPECT_EQ(tables_only.lookup(make_address("2001:db8::808:808")), GeoInfo{});
}

TEST_F(GeoIpTest, OpenRefusesMissingAndInvalidFiles) {
    EXPECT_EQ(geoip_open((dir.path() / "absent.mmdb").string()), nullptr);
    const auto text = dir.path() / "text.mmdb";
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the open below.
    std::ofstream(text) << "not a database";
    EXPECT_EQ(geoip_open(text.string()), nullptr);
    // The reader keeps its own copy: the file can go away after opening.
    auto path = make("a.mmdb", "GeoLite2-ASN", kAsnInserts);
    auto reader = geoip_open(path);
    ASSERT_NE(reader, nullptr);
    // Emptied and not deleted: on Linux a memory-mapped file would outlive its deletion unnoticed,
    // while reading a mapping past the new end would crash.
    fs::resize_file(path, 0);
    GeoIp geo(nullptr, std::move(reader), nullptr, std::nullopt);
    EXPECT_EQ(geo.lookup(make_address("81.2.69.1")).asn, 20712u);
}

class DbIpDownload : public GeoIpTest {
protected:
    FakeHttpServer server;
    core::BlockingPool pool{2};
    fs::path dbip() const { return dir.path() / "dbip-city-lite.mmdb"; }

    void run() { test::run_async(ensure_dbip_city_lite(pool, dir.path().string(), server.url("/dbip.mmdb.gz"))); }
    // Sets the time back by `by`. Call it after writing the file, as a write sets the time to now
    // again.
    void age(std::chrono::seconds by) { fs::last_write_time(dbip(), fs::file_time_type::clock::now() - by); }
    // Forty days is past the 32-day limit, so the next run does try to download.
    void old_file() {
        std::ofstream(dbip(), std::ios::binary) << "old";
        age(std::chrono::hours(24 * 40));
    }
};

TEST_F(DbIpDownload, InstallsTheDecompressedDatabase) {
    const auto source = make("src.mmdb", "DBIP-City-Lite", kCityInserts);
    const auto bytes = core::read_file(source).value();
    server.set("/dbip.mmdb.gz", FakeResponse::ok(test::gzip_bytes(bytes)));
    run();
    // Equal bytes show that the file was unpacked completely; the lookup after it shows that the
    // installed file can be opened.
    EXPECT_EQ(core::read_file(dbip()).value(), bytes);
    GeoIp geo(nullptr, nullptr, geoip_open(dbip().string()), std::nullopt);
    EXPECT_EQ(geo.lookup(make_address("81.2.69.1")).city, "London");
}

TEST_F(DbIpDownload, SkipsWhenGeoLiteCityExistsOrTheFileIsRecent) {
    server.set("/dbip.mmdb.gz", FakeResponse::ok(test::gzip_bytes("new")));
    std::ofstream(dbip()) << "recent";
    // At 31 days nothing is requested, although the content is no database at all: the age
    // decides, not the content.
    age(std::chrono::hours(24 * 31));
    run();
    EXPECT_EQ(server.count("/dbip.mmdb.gz"), 0u);

    // 32 * 86,400 s = 2,764,800 s, and the file is a moment older still by the time the code looks
    // at it.
    age(std::chrono::seconds(2'764'800));  // exactly 32 days: stale
    run();
    EXPECT_EQ(server.count("/dbip.mmdb.gz"), 1u);
    EXPECT_EQ(core::read_file(dbip()).value(), "new");

    // Stale once more, so only the GeoLite2 file created next can hold the download back. One byte
    // is enough for that: its presence counts, not its content.
    age(std::chrono::hours(24 * 40));
    std::ofstream(dir.path() / "GeoLite2-City.mmdb") << "x";
    run();
    EXPECT_EQ(server.count("/dbip.mmdb.gz"), 1u);
}

TEST_F(DbIpDownload, FailuresLeaveTheOldFileWhole) {
    const std::string packed = test::gzip_bytes(std::string(200000, 'z'));
    // The two shortened bodies fail at different stages: the half packet arrives complete and
    // fails in decompression, while the third answer already breaks off in transfer.
    const FakeResponse failures[] = {
        FakeResponse::with_status(404, "missing"),
        FakeResponse::ok(packed.substr(0, packed.size() / 2)),  // truncated gzip, complete HTTP answer
        FakeResponse{.body = packed, .mode = FakeResponse::Mode::Truncated, .truncate_at = packed.size() / 3},
        FakeResponse::ok("plain text, not gzip"),
    };
    for (const auto& failure : failures) {
        // Renewed for each round, so the file is stale and the download is really tried.
        old_file();
        server.set("/dbip.mmdb.gz", failure);
        run();
        EXPECT_EQ(core::read_file(dbip()).value(), "old");
    }
    // Temporary files must be gone after a failure too, or each failed attempt would leave another
    // one in the directory.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

}  // namespace
}  // namespace corvantide::threat_intel
