#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture/analysis/alert_tasks.hpp"
#include "core/blocking_pool.hpp"
#include "fakes/http_server.hpp"
#include "support/async_run.hpp"
#include "threat_intel/abuse_ipdb.hpp"

namespace corvantide::capture::analysis {
namespace {

std::string check_body(int score) {
    return fmt::format(R"({{"data":{{"ipAddress":"185.220.101.4","abuseConfidenceScore":{}}}}})", score);
}

struct AbuseIpDbFollowUp : ::testing::Test {
    test::FakeHttpServer server;
    core::BlockingPool pool{2};
    std::shared_ptr<threat_intel::AbuseIpDbClient> client =
        std::make_shared<threat_intel::AbuseIpDbClient>(pool, std::string("k"), server.url("/api/v2"));
};

TEST_F(AbuseIpDbFollowUp, ReportsOnlyAtOrBelowScore24) {
    struct Case {
        int score;
        std::size_t reports;
    };
    for (const auto& c : {Case{0, 1}, Case{24, 1}, Case{25, 0}, Case{100, 0}}) {
        test::FakeHttpServer fresh;
        auto cl = std::make_shared<threat_intel::AbuseIpDbClient>(pool, std::string("k"), fresh.url("/api/v2"));
        fresh.set("/api/v2/check", test::FakeResponse::ok(check_body(c.score)));
        fresh.set("/api/v2/report", test::FakeResponse::ok(check_body(40)));
        test::run_async(abuseipdb_report_task("185.220.101.4", "malware_c2", "chrome.exe", cl));
        const auto reports = fresh.requests_for("/api/v2/report");
        ASSERT_EQ(reports.size(), c.reports) << c.score;
        if (c.reports) {
            EXPECT_NE(reports[0].body.find("categories=14"), std::string::npos) << reports[0].body;
            EXPECT_NE(reports[0].body.find("malware_c2"), std::string::npos) << reports[0].body;
        }
    }
    EXPECT_EQ(abuseipdb_report_comment("malware_c2", "chrome.exe"), "Corvantide auto-detect: malware_c2 - chrome.exe");
}

TEST_F(AbuseIpDbFollowUp, AnAddressIsReportedOnceADay) {
    server.set("/api/v2/check", test::FakeResponse::ok(check_body(3)));
    server.set("/api/v2/report", test::FakeResponse::ok(check_body(10)));
    test::run_async(abuseipdb_report_task("185.220.101.4", "botnet", "a", client));
    test::run_async(abuseipdb_report_task("185.220.101.4", "botnet", "b", client));
    EXPECT_EQ(server.requests_for("/api/v2/report").size(), 1u);
}

TEST_F(AbuseIpDbFollowUp, FailedCheckReportsNothingAndLookupFillsTheCache) {
    server.set("/api/v2/check", test::FakeResponse::with_status(500));
    test::run_async(abuseipdb_report_task("185.220.101.4", "botnet", "a", client));
    EXPECT_TRUE(server.requests_for("/api/v2/report").empty());

    server.set("/api/v2/check", test::FakeResponse::ok(check_body(61)));
    // The failed address is not checked again for a while; another one is.
    test::run_async(abuseipdb_lookup_task("185.220.101.4", client));
    EXPECT_FALSE(client->cached_score("185.220.101.4"));
    EXPECT_FALSE(client->cached_score("185.220.101.5"));
    test::run_async(abuseipdb_lookup_task("185.220.101.5", client));
    EXPECT_EQ(client->cached_score("185.220.101.5"), 61);
}

}  // namespace
}  // namespace corvantide::capture::analysis
