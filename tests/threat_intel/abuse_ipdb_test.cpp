/*
 * Checks the address reputation client against a local fake server: what it sends, what it reads
 * from an answer, and how long it remembers good and failed answers. The fixture's client takes
 * its time from the `now` field, so tests add to that field instead of waiting. The check() and
 * report() helpers run the client's coroutines to their end and hand back plain results. Many
 * expectations count the server's requests, since that tells whether an answer came from memory or
 * from the network.
 */
#include "threat_intel/abuse_ipdb.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/blocking_pool.hpp"
#include "fakes/http_server.hpp"
#include "support/async_run.hpp"

namespace corvantide::threat_intel {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using Clock = AbuseIpDbClient::Clock;

// Distinct enough to search for: tests look for it in the request target and in captured output,
// where it must not appear.
constexpr const char* kSecretKey = "sEcReT-KEY-123";

// Doubled braces are literal braces in fmt, and the single pair in the middle is the slot. With
// `"isTor":false` as input the result is `{"data":{"isTor":false}}`.
std::string check_body(std::string_view data) { return fmt::format(R"({{"data":{{{}}}}})", data); }

class AbuseIpDbTest : public ::testing::Test {
protected:
    FakeHttpServer server;
    core::BlockingPool pool{2};
    // Declared before `client`, whose clock reads it through `this`: members are initialised in
    // declaration order, so it has a value by the time the client exists.
    Clock::time_point now = Clock::now();
    AbuseIpDbClient client{pool, std::string(kSecretKey), server.url("/api/v2"), [this] { return now; }};

    std::optional<AbuseIpDbCheck> check(std::string ip) { return test::run_async(client.check(std::move(ip))); }
    core::Result<std::uint8_t> report(std::string ip, std::vector<std::uint16_t> cats, std::string comment) {
        return test::run_async(client.report(std::move(ip), std::move(cats), std::move(comment)));
    }
};

TEST_F(AbuseIpDbTest, CheckSendsTheKeyInItsHeaderAndCachesForADay) {
    server.set("/api/v2/check",
               FakeResponse::ok(check_body(R"("ipAddress":"203.0.113.5","abuseConfidenceScore":87,"countryCode":"NL",)"
                                           R"("usageType":"Data Center","isp":"Host","domain":"host.example",)"
                                           R"("isTor":true,"totalReports":12,"numDistinctUsers":4,)"
                                           R"("lastReportedAt":"2026-12-01T10:00:00+00:00")")));
    // Captured until the end of the test, so whatever the client prints during hits, misses and
    // expiry can be searched for the key.
    testing::internal::CaptureStdout();
    auto first = check("203.0.113.5");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ip, "203.0.113.5");
    EXPECT_EQ(first->abuse_confidence_score, 87);
    EXPECT_EQ(first->country_code, "NL");
    EXPECT_EQ(first->usage_type, "Data Center");
    EXPECT_EQ(first->isp, "Host");
    EXPECT_EQ(first->domain, "host.example");
    EXPECT_TRUE(first->is_tor);
    EXPECT_EQ(first->total_reports, 12u);
    EXPECT_EQ(first->num_distinct_users, 4u);
    EXPECT_EQ(first->last_reported_at, "2026-12-01T10:00:00+00:00");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "ipAddress=203.0.113.5&maxAgeInDays=90");
    EXPECT_EQ(requests[0].header("Key"), kSecretKey);
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    // The key belongs in the header alone; a request target commonly ends up in server and proxy
    // logs.
    EXPECT_EQ(requests[0].target.find(kSecretKey), std::string::npos);

    now += AbuseIpDbClient::kCacheLife;  // exactly a day: still fresh
    EXPECT_EQ(client.cached_score("203.0.113.5"), 87);
    // The whole answer equals the first one while the request count stays at 1, so the cache keeps
    // each field and not just the score.
    EXPECT_EQ(check("203.0.113.5"), first);
    EXPECT_EQ(server.requests().size(), 1u);
    // One second past the day the entry no longer counts: the score is gone, and the next check
    // makes the second request.
    now += std::chrono::seconds(1);
    EXPECT_FALSE(client.cached_score("203.0.113.5"));
    EXPECT_TRUE(check("203.0.113.5"));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(client.cached_score("2001:db8::5"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find(kSecretKey), std::string::npos);
}

TEST_F(AbuseIpDbTest, FailedChecksGiveNothingAndCacheNothing) {
    struct Case {
        const char* name;
        FakeResponse response;
    };
    // Scores of 12.5 and -1 are refused, unlike 300, which another test below shows to be accepted
    // and cut to one byte. The last body is valid JSON, so it is the transfer ending after 5 bytes
    // that makes it fail.
    const Case cases[] = {
        {"rate limited", FakeResponse::with_status(429, "slow down")},
        {"server error", FakeResponse::with_status(503, "down")},
        {"not json", FakeResponse::ok("<html>")},
        {"no data", FakeResponse::ok(R"({"errors":[]})")},
        {"no score", FakeResponse::ok(check_body(R"("isTor":false)"))},
        {"fractional score", FakeResponse::ok(check_body(R"("abuseConfidenceScore":12.5)"))},
        {"negative score", FakeResponse::ok(check_body(R"("abuseConfidenceScore":-1)"))},
        {"truncated", FakeResponse{.body = check_body(R"("abuseConfidenceScore":1)"),
                                   .mode = FakeResponse::Mode::Truncated,
                                   .truncate_at = 5}},
    };
    testing::internal::CaptureStdout();
    int host = 0;
    for (const auto& c : cases) {
        server.set("/api/v2/check", c.response);
        // Each case asks about a new address, because a failed check is remembered for a while and
        // would hide the next case's answer.
        EXPECT_FALSE(check(fmt::format("198.51.100.{}", ++host))) << c.name;
        // cache_size() leaves out remembered failures, so it stays at 0 although they still hold
        // back repeats.
        EXPECT_EQ(client.cache_size(), 0u) << c.name;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find(kSecretKey), std::string::npos);

    const auto before = server.requests().size();
    // Text that is not an IP address is refused before a request is made.
    EXPECT_FALSE(check("not-an-address.example"));
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(AbuseIpDbTest, FailedCheckIsNotRepeatedForFiveMinutes) {
    server.set("/api/v2/check", FakeResponse::with_status(503, "down"));
    EXPECT_FALSE(check("198.51.100.7"));
    // Answered from the remembered failure, so the server sees one request for two calls.
    EXPECT_FALSE(check("198.51.100.7"));
    EXPECT_EQ(server.count("/api/v2/check"), 1u);

    // The server is healthy from here on, so an empty result can come only from the remembered
    // failure.
    server.set("/api/v2/check", FakeResponse::ok(check_body(R"("abuseConfidenceScore":40)")));
    // One second short of the failure lifetime the address is still held back; at exactly that
    // lifetime the request goes out. Good answers differ at their boundary: they are still fresh
    // at exactly their lifetime.
    now += AbuseIpDbClient::kFailureLife - std::chrono::seconds(1);
    EXPECT_FALSE(check("198.51.100.7"));
    EXPECT_EQ(server.count("/api/v2/check"), 1u);
    now += std::chrono::seconds(1);
    ASSERT_TRUE(check("198.51.100.7"));
    EXPECT_EQ(server.count("/api/v2/check"), 2u);
}

TEST_F(AbuseIpDbTest, ConcurrentChecksOfOneAddressShareOneRequest) {
    // The delay keeps the first request open while the other coroutines start, so they meet a
    // request in progress and not a finished cache entry.
    server.set("/api/v2/check", FakeResponse{.body = check_body(R"("abuseConfidenceScore":77)"),
                                             .delay = std::chrono::milliseconds(300)});
    boost::asio::io_context io;
    // Sized in advance, because the handlers keep references to the elements and growing the
    // vector would break them.
    std::vector<std::optional<AbuseIpDbCheck>> answers(16);
    for (auto& a : answers) {
        // The exception pointer can be ignored: a check that throws hands over an empty optional,
        // which the assertion below catches.
        boost::asio::co_spawn(io, client.check("203.0.113.9"),
                              [&a](std::exception_ptr, std::optional<AbuseIpDbCheck> r) { a = std::move(r); });
    }
    // Another address is not held up by the first one's request.
    std::optional<AbuseIpDbCheck> other;
    boost::asio::co_spawn(io, client.check("203.0.113.10"),
                          [&](std::exception_ptr, std::optional<AbuseIpDbCheck> r) { other = std::move(r); });
    // The checks make progress only while run() is going; it returns once all 17 have finished.
    io.run();
    for (const auto& a : answers) {
        ASSERT_TRUE(a);
        EXPECT_EQ(a->abuse_confidence_score, 77);
    }
    ASSERT_TRUE(other);
    // One request shared by the 16 equal checks, and one for the other address.
    EXPECT_EQ(server.count("/api/v2/check"), 2u);
}

TEST_F(AbuseIpDbTest, DefaultsForAbsentFieldsAndTwoSpellingsAreTwoEntries) {
    server.set("/api/v2/check", FakeResponse::ok(check_body(R"("abuseConfidenceScore":300,"isTor":"yes")")));
    auto c = check("2001:db8::1");
    ASSERT_TRUE(c);
    // The score keeps its low eight bits, 300 - 256 = 44, instead of failing the check.
    EXPECT_EQ(c->abuse_confidence_score, 300 & 0xFF);
    // Text where a boolean is expected is read as false and does not spoil the rest of the answer.
    EXPECT_FALSE(c->is_tor);
    EXPECT_EQ(c->total_reports, 0u);
    EXPECT_FALSE(c->country_code);
    // Both texts mean the same IPv6 address, but entries are kept by the text as given, so this
    // one does not find the first.
    EXPECT_TRUE(check("2001:0db8:0:0:0:0:0:1"));
    EXPECT_EQ(client.cache_size(), 2u);
}

TEST_F(AbuseIpDbTest, CacheAboveItsBoundDropsExpiredThenArbitraryEntries) {
    server.set("/api/v2/check", FakeResponse::ok(check_body(R"("abuseConfidenceScore":1)")));
    // The last argument is the cache bound, small enough to be passed with a few checks.
    AbuseIpDbClient small(pool, std::string(kSecretKey), server.url("/api/v2"), [this] { return now; }, 3);
    // Covers `from` up to but not including `to`. A failed ASSERT leaves just this lambda, not the
    // whole test.
    auto fill = [&](int from, int to) {
        for (int i = from; i < to; ++i) ASSERT_TRUE(test::run_async(small.check(fmt::format("10.0.0.{}", i))));
    };
    fill(0, 3);
    EXPECT_EQ(small.cache_size(), 3u);  // at the bound: nothing pruned
    // The size is looked at before the new entry goes in: 3 is not above the bound, so nothing is
    // dropped and the cache ends at 4, one over.
    fill(3, 4);
    EXPECT_EQ(small.cache_size(), 4u);
    fill(4, 5);  // above the bound, nothing expired: evicted down to 3, then the new entry
    EXPECT_EQ(small.cache_size(), 4u);
    // Pruning treats an entry of exactly a day as expired, though cached_score() still returns one
    // of that age. All four go, and the new one is left alone.
    now += AbuseIpDbClient::kCacheLife;  // every entry exactly a day old: pruned before the request
    fill(5, 6);
    EXPECT_EQ(small.cache_size(), 1u);
    EXPECT_EQ(small.cached_score("10.0.0.5"), 1);
}

TEST_F(AbuseIpDbTest, ReportSendsTheFormAndRefusesRepeats) {
    server.set("/api/v2/report", FakeResponse::ok(check_body(R"("ipAddress":"1.2.3.4","abuseConfidenceScore":55)")));
    auto r = report("1.2.3.4", {18, 22}, "Corvantide auto-detect: malware_c2 - chrome.exe");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 55);
    auto sent = server.requests_for("/api/v2/report");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // Form encoding turns the comma into %2C, the colon into %3A and each space into a plus sign.
    EXPECT_EQ(sent[0].body, "ip=1.2.3.4&categories=18%2C22&comment=Corvantide+auto-detect%3A+malware_c2+-+chrome.exe");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent[0].header("Key"), kSecretKey);

    // Refused without a request although category and comment are new: the address alone decides
    // what a repeat is.
    EXPECT_FALSE(report("1.2.3.4", {14}, "again"));
    EXPECT_EQ(server.requests_for("/api/v2/report").size(), 1u);
    now += AbuseIpDbClient::kCacheLife + std::chrono::seconds(1);
    EXPECT_TRUE(report("1.2.3.4", {14}, "a day later"));
}

TEST_F(AbuseIpDbTest, ReportErrors) {
    struct Case {
        FakeResponse response;
        std::optional<std::string> error;  // none: success with score 0
    };
    // The 429 message is fixed, while the 422 one ends with the server's own body.
    const Case cases[] = {
        {FakeResponse::with_status(429), "AbuseIPDB rate-limited (429)"},
        {FakeResponse::with_status(422, R"({"errors":["bad"]})"), R"(AbuseIPDB report HTTP error: {"errors":["bad"]})"},
        {FakeResponse::ok(R"({"ok":true})"), std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        server.set("/api/v2/report", c.response);
        // A new address for each case, so the refusal of repeats does not get in the way.
        auto r = report(fmt::format("5.5.5.{}", ++n), {}, "x");
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), *c.error);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, 0);
        }
    }
    // With no categories the field is still sent, with nothing after its equals sign.
    EXPECT_EQ(server.requests_for("/api/v2/report").back().body, "ip=5.5.5.3&categories=&comment=x");

    // Without a key, report() fails before sending, as the unchanged request count shows.
    AbuseIpDbClient keyless(pool, std::nullopt, server.url("/api/v2"));
    const auto before = server.requests().size();
    auto r = test::run_async(keyless.report("1.1.1.1", {14}, "x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "AbuseIPDB API key not configured");
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(AbuseIpDbTest, KeyWithControlCharactersIsNotSent) {
    server.set("/api/v2/check", FakeResponse::ok(check_body(R"("abuseConfidenceScore":1)")));
    // A line break would end the header early, so the key is left out; the check still goes ahead
    // and its answer is used.
    AbuseIpDbClient bad(pool, std::string("abc\ndef"), server.url("/api/v2"));
    ASSERT_TRUE(test::run_async(bad.check("1.1.1.1")));
    EXPECT_FALSE(server.requests().back().header("Key"));
    // A tab is allowed inside a header value, so this key is sent unchanged.
    AbuseIpDbClient tab(pool, std::string("a\tb"), server.url("/api/v2"));
    ASSERT_TRUE(test::run_async(tab.check("1.1.1.2")));
    EXPECT_EQ(server.requests().back().header("Key"), "a\tb");
}

}  // namespace
}  // namespace corvantide::threat_intel
