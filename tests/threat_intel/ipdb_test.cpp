/*
 * These tests take the IP database from raw text to a finished load. The parsers run on literal
 * CSV text, the lookup on tables built in memory, and the load tests run the whole path against a
 * temporary directory and a fake HTTP server. Each load test first sets up the files, their ages
 * and the server's replies, then calls load() once and judges the result by lookups, request
 * counts and what is left on disk.
 */
#include "threat_intel/ipdb.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/blocking_pool.hpp"
#include "fakes/http_server.hpp"
#include "support/async_run.hpp"
#include "support/paths.hpp"
#include "core/files.hpp"
#include "threat_intel/ip_ranges.hpp"

namespace corvantide::threat_intel {
namespace {

namespace fs = std::filesystem;
using test::FakeHttpServer;
using test::FakeResponse;

// The text must be a valid dotted quad, because the parsed optional is dereferenced unchecked.
std::uint32_t ip(const char* text) { return *parse_ipv4(text); }

// The temporary stream closes at the end of the statement, so the text is on disk before a caller
// changes the file's age. Binary mode keeps "\n" as one byte on every platform.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Call this after write(), since writing sets the modification time to now again.
void age(const fs::path& p, std::chrono::seconds by) { fs::last_write_time(p, fs::file_time_type::clock::now() - by); }

TEST(IpDbParse, CountryLinesCommentsAndMalformedTables) {
    // Three rows survive: the blank line and the comment are skipped, blanks around fields are
    // trimmed and a fourth field is ignored. The last row has neither a country nor a newline and
    // still counts, with an empty country.
    auto ok = parse_country_csv(
        "1.0.0.0,1.0.0.255,AU\r\n\n# comment\n 1.0.1.0 , 1.0.3.255 , CN ,extra\n2.0.0.0,2.0.0.9");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 3u);
    EXPECT_EQ((*ok)[0].country, "AU");
    EXPECT_EQ((*ok)[1].country, "CN");
    EXPECT_EQ((*ok)[1].start, ip("1.0.1.0"));
    EXPECT_EQ((*ok)[2].country, "");

    // One bad row rejects the whole table, even after a good one: a header, blanks in place of
    // commas, or an octet of 300.
    for (const char* bad : {"ip_range_start,ip_range_end,country_code\n1.0.0.0,1.0.0.255,AU",
                            "1.0.0.0,1.0.0.255,AU\n1.0.0.0 1.0.0.255 AU", "1.0.0.0,300.0.0.1,AU"}) {
        EXPECT_FALSE(parse_country_csv(bad)) << bad;
    }
}

TEST(IpDbParse, AsnOrganisationKeepsCommasAndLosesQuotes) {
    // Everything after the third comma is the organisation, so its own comma stays. The second row
    // has no organisation and a plus sign, which the number parser accepts.
    auto ok = parse_asn_csv("1.0.0.0,1.0.0.255,13335,\"Cloudflare, Inc.\"\n8.8.8.0,8.8.8.255,+15169\n");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].org, "Cloudflare, Inc.");
    EXPECT_EQ((*ok)[0].asn, 13335u);
    EXPECT_EQ((*ok)[1].org, "");
    EXPECT_EQ((*ok)[1].asn, 15169u);
    // Unlike the organisation, the number is required and must be numeric: a missing one and an
    // "AS" prefix both fail.
    EXPECT_FALSE(parse_asn_csv("1.0.0.0,1.0.0.255"));
    EXPECT_FALSE(parse_asn_csv("1.0.0.0,1.0.0.255,AS13335,x"));
}

TEST(IpDb, FindsTheRangeWithTheGreatestStartOnly) {
    IpDb db({{"B", ip("1.0.1.0"), ip("1.0.3.255")},
             {"A", ip("1.0.0.0"), ip("1.0.0.255")},
             {"OUTER", ip("5.0.0.0"), ip("5.0.0.255")},
             {"INNER", ip("5.0.0.16"), ip("5.0.0.31")}},
            {{"Org", ip("9.0.0.0"), ip("9.0.0.255"), 64500}});
    struct Case {
        const char* ip;
        std::optional<std::string> country;
    };
    const Case cases[] = {
        {"1.0.0.128", "A"},         {"1.0.0.255", "A"},
        {"1.0.1.0", "B"},           {"1.0.2.7", "B"},
        {"1.0.4.0", std::nullopt},  {"0.255.255.255", std::nullopt},
        {"5.0.0.20", "INNER"},      {"5.0.0.5", "OUTER"},
        {"5.0.0.40", std::nullopt},  // past the inner range: only it is tested
    };
    for (const auto& c : cases) EXPECT_EQ(db.find_country(ip(c.ip)), c.country) << c.ip;
    auto asn = db.find_asn(ip("9.0.0.1"));
    ASSERT_TRUE(asn);
    EXPECT_EQ(asn->first, 64500u);
    EXPECT_EQ(asn->second, "Org");
    EXPECT_FALSE(db.find_asn(ip("9.0.1.0")));
}

// Members are built in the order declared, and urls asks the server for its addresses, so server
// must stay above it. The two file names must match those that load() uses inside the directory.
class IpDbLoad : public ::testing::Test {
protected:
    test::TempDir dir;
    FakeHttpServer server;
    core::BlockingPool pool{4};
    IpDbUrls urls{server.url("/country.csv"), server.url("/asn.csv")};
    fs::path country() const { return dir.path() / "ipdb-country-ipv4.csv"; }
    fs::path asn() const { return dir.path() / "ipdb-asn-ipv4.csv"; }

    std::optional<IpDb> load() { return test::run_async(IpDb::load(pool, dir.path().string(), urls)); }
};

TEST_F(IpDbLoad, DownloadsMissingFilesAndReadsThem) {
    server.set("/country.csv", FakeResponse::ok("8.8.8.0,8.8.8.255,US\n"));
    server.set("/asn.csv", FakeResponse::ok("8.8.8.0,8.8.8.255,15169,Google LLC\n"));
    auto db = load();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->find_country(ip("8.8.8.8")), "US");
    EXPECT_EQ(db->find_asn(ip("8.8.8.8"))->second, "Google LLC");
    // The body is stored byte for byte as it was served.
    EXPECT_EQ(core::read_file(country()).value(), "8.8.8.0,8.8.8.255,US\n");
    EXPECT_EQ(server.count("/country.csv"), 1u);
    EXPECT_EQ(server.count("/asn.csv"), 1u);
}

TEST_F(IpDbLoad, RefreshesOnlyFilesOlderThanSevenDays) {
    write(country(), "1.0.0.0,1.0.0.255,AU\n");
    write(asn(), "1.0.0.0,1.0.0.255,13335,Old\n");
    // Six and eight days lie on either side of the limit, so exactly one of the two files is due.
    // No reply is set for the country list, and its count of zero shows that it was not even asked
    // for.
    age(country(), std::chrono::hours(24 * 6));
    age(asn(), std::chrono::hours(24 * 8));
    server.set("/asn.csv", FakeResponse::ok("1.0.0.0,1.0.0.255,13335,New\n"));
    auto db = load();
    ASSERT_TRUE(db);
    EXPECT_EQ(server.count("/country.csv"), 0u);
    EXPECT_EQ(server.count("/asn.csv"), 1u);
    EXPECT_EQ(db->find_asn(ip("1.0.0.1"))->second, "New");
}

TEST_F(IpDbLoad, FailedDownloadsKeepOldFilesAndMalformedTablesAreEmpty) {
    write(country(), "start,end,code\n1.0.0.0,1.0.0.255,AU\n");  // a header line spoils the table
    write(asn(), "1.0.0.0,1.0.0.255,13335,Kept\n");
    age(country(), std::chrono::hours(24 * 30));
    age(asn(), std::chrono::hours(24 * 30));
    server.set("/country.csv", FakeResponse::with_status(500, "oops"));
    // The reply breaks off after 10 of 4000 bytes. Such a partial body must not replace the file
    // on disk.
    server.set("/asn.csv",
               FakeResponse{.body = std::string(4000, 'x'), .mode = FakeResponse::Mode::Truncated, .truncate_at = 10});
    auto db = load();
    ASSERT_TRUE(db);
    // The 500 leaves the old country file in place, but its header makes it unparsable. That
    // empties this table only: the load succeeds and the ASN table still answers.
    EXPECT_EQ(db->country_count(), 0u);
    EXPECT_EQ(db->find_asn(ip("1.0.0.1"))->second, "Kept");
    EXPECT_EQ(core::read_file(asn()).value(), "1.0.0.0,1.0.0.255,13335,Kept\n");
}

TEST_F(IpDbLoad, NoNetworkAndNoFilesGivesNothing) {
    auto db = load();  // the fake answers 404 on both
    EXPECT_FALSE(db);
    // The body of an error reply must not be saved as if it were a list.
    EXPECT_FALSE(fs::exists(country()));
}

}  // namespace
}  // namespace corvantide::threat_intel
