/*
 * Checks the two blocklist parsers on fixed text, and the feed downloads on a local fake server.
 * The server fixture gives each feed its own path, and serve_all() puts a small healthy list on
 * each; a test then replaces single answers to make some feeds fail. fetch() runs the joint
 * download to its end and returns the entries of the feeds that worked. The `source` of an entry
 * tells which feed it came from.
 */
#include "threat_intel/feeds.hpp"

#include <gtest/gtest.h>

#include "core/blocking_pool.hpp"
#include "fakes/http_server.hpp"
#include "support/async_run.hpp"

namespace corvantide::threat_intel {
namespace {

using models::Severity;
using models::ThreatCategory;
using test::FakeHttpServer;
using test::FakeResponse;

TEST(ParseDropList, IndicatorsIdsAndLinks) {
    // The lines vary in line ending, in having an id, and in having a range at all. Four of them
    // begin with a range and become entries; comments, the blank line and the line with an id
    // alone give nothing.
    const auto entries = parse_drop_list(
        "; Spamhaus DROP List\r\n"
        "1.10.16.0/20 ; SBL256894\r\n"
        "2.56.192.0/22\n"
        "5.134.128.0/19 ;\n"
        "   ; SBL1\n"
        ";comment\n"
        "\n"
        "31.24.81.0/24 ; SBL2 ; extra\n",
        "spamhaus_drop", "Spamhaus DROP (hijacked)");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].ip_or_cidr, "1.10.16.0/20");
    EXPECT_EQ(entries[0].description, "SBL256894");
    EXPECT_EQ(entries[0].report_url, "https://www.spamhaus.org/sbl/query/SBL256894");
    EXPECT_EQ(entries[0].source, "spamhaus_drop");
    EXPECT_EQ(entries[0].threat_name, "Spamhaus DROP (hijacked)");
    EXPECT_EQ(entries[0].severity, Severity::High);
    EXPECT_EQ(entries[0].category, ThreatCategory::MalwareC2);
    EXPECT_EQ(entries[0].confidence, 95);
    EXPECT_FALSE(entries[0].actor);
    // Without a semicolon there is neither description nor link. With a semicolon and no id after
    // it, as in the next entry, both are present: an empty description and a link that ends where
    // the id would go.
    EXPECT_FALSE(entries[1].description);
    EXPECT_FALSE(entries[1].report_url);
    EXPECT_EQ(entries[2].description, "");
    EXPECT_EQ(entries[2].report_url, "https://www.spamhaus.org/sbl/query/");
    // The description stops at the second semicolon, so "extra" is dropped.
    EXPECT_EQ(entries[3].description, "SBL2");
}

TEST(ParsePlainList, KeepsWholeTrimmedLinesInOrder) {
    // A line is trimmed before it is tested for `#`, so the indented comment is skipped as well,
    // and the carriage return does not stay on the address.
    const auto entries = parse_plain_list(
        "# comment\n  \n   # indented comment\n 1.2.3.4 \r\n2001:db8::/32\n"
        "5.6.7.8 botnet\n1.2.3.4",
        tor_exits_feed());
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].ip_or_cidr, "1.2.3.4");
    EXPECT_EQ(entries[1].ip_or_cidr, "2001:db8::/32");
    // The parser does not split or validate a line: the word after the address stays part of the
    // entry.
    EXPECT_EQ(entries[2].ip_or_cidr, "5.6.7.8 botnet");
    // Repeated lines stay repeated.
    EXPECT_EQ(entries[3].ip_or_cidr, "1.2.3.4");
    // These fields come from the feed's description and not from the line.
    EXPECT_EQ(entries[0].source, "tor_exits");
    EXPECT_EQ(entries[0].threat_name, "Tor Exit Node");
    EXPECT_EQ(entries[0].description, "Tor network exit - anonymization");
    EXPECT_EQ(entries[0].report_url, "https://www.torproject.org/");
    EXPECT_EQ(entries[0].severity, Severity::Low);
    EXPECT_EQ(entries[0].category, ThreatCategory::TorExit);
    EXPECT_EQ(entries[0].confidence, 100);
}

class FeedsFromServer : public ::testing::Test {
protected:
    FakeHttpServer server;
    core::BlockingPool pool{8};
    // Built from `server`, so it has to be declared after it.
    FeedUrls urls{server.url("/drop/drop.txt"), server.url("/drop/edrop.txt"), server.url("/firehol.netset"),
                  server.url("/blockrules/compromised-ips.txt"), server.url("/torbulkexitlist")};

    // One address stands in two of the lists, which lets a test see that joining the feeds keeps
    // duplicates.
    void serve_all() {
        server.set("/drop/drop.txt", FakeResponse::ok("1.0.0.0/24 ; SBL1\n"));
        server.set("/drop/edrop.txt", FakeResponse::ok("2.0.0.0/24 ; SBL2\n"));
        server.set("/firehol.netset", FakeResponse::ok("# firehol\n3.0.0.0/8\n9.9.9.9\n"));
        server.set("/blockrules/compromised-ips.txt", FakeResponse::ok("9.9.9.9\n"));
        server.set("/torbulkexitlist", FakeResponse::ok("5.5.5.5\n"));
    }
    std::vector<models::IocEntry> fetch() { return test::run_async(fetch_all_feeds(pool, urls)); }
};

TEST_F(FeedsFromServer, JoinsAllFeedsInFeedOrderWithUserAgent) {
    serve_all();
    const auto entries = fetch();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : entries) got.emplace_back(e.source, e.ip_or_cidr);
    // Entries follow feed order and, inside a feed, line order: 1 + 1 + 2 + 1 + 1 lines give six,
    // with the shared address once for each of its two sources.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"spamhaus_drop", "1.0.0.0/24"}, {"spamhaus_edrop", "2.0.0.0/24"}, {"firehol_level1", "3.0.0.0/8"},
        {"firehol_level1", "9.9.9.9"},   {"emerging_threats", "9.9.9.9"},  {"tor_exits", "5.5.5.5"}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(entries[4].severity, Severity::Medium);
    EXPECT_FALSE(entries[4].description);
    EXPECT_EQ(entries[4].report_url, "https://rules.emergingthreats.net/");
    EXPECT_EQ(entries[2].description, "Aggregated blocklist (level 1 - high confidence)");
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("User-Agent"), "Corvantide-Agent/0.1") << r.path;
    }
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(FeedsFromServer, FailedFeedsAreLeftOutAndTheOthersKept) {
    serve_all();
    server.set("/drop/edrop.txt", FakeResponse::with_status(404, "nope"));
    // The answer ends after 100 of its 5000 bytes. A feed cut short is left out whole, not parsed
    // as far as it got.
    server.set("/firehol.netset",
               FakeResponse{.body = std::string(5000, '1'), .mode = FakeResponse::Mode::Truncated, .truncate_at = 100});
    server.set("/torbulkexitlist", FakeResponse::with_status(503));
    const auto entries = fetch();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].source, "spamhaus_drop");
    EXPECT_EQ(entries[1].source, "emerging_threats");
}

TEST_F(FeedsFromServer, FetchTextErrorNamesStatusAndUrl) {
    server.set("/x", FakeResponse::with_status(404));
    auto r = test::run_async(fetch_text(pool, server.url("/x")));
    ASSERT_FALSE(r);
    // The URL is part of the message because the status alone would not tell which of several
    // feeds failed.
    EXPECT_EQ(r.error().message(), "HTTP 404 Not Found: " + server.url("/x"));

    server.set("/big", FakeResponse::ok(std::string(2048, 'x')));
    // The last argument is a size limit in bytes: a body of 2048 fails at 1024 instead of being
    // cut to fit, and passes at 4096.
    EXPECT_FALSE(test::run_async(fetch_text(pool, server.url("/big"), 1024)));
    auto ok = test::run_async(fetch_text(pool, server.url("/big"), 4096));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 2048u);
}

// No answer has been set on the server; the result is an empty list and not an error.
TEST_F(FeedsFromServer, EverythingDownGivesAnEmptyList) { EXPECT_TRUE(fetch().empty()); }

}  // namespace
}  // namespace corvantide::threat_intel
