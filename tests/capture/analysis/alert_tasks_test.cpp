/*
 * Runs the alert follow-up tasks to their end and judges them by what they leave behind. The
 * insert tasks meet a database without tables while stdout is captured, so their log lines can be
 * counted against the time the run took. The AbuseIPDB tasks talk to a local fake HTTP server,
 * whose recorded requests show whether a report was sent. The fake answers have to be set before a
 * task runs, and what a client remembers of an address carries over to its next task.
 */
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture/analysis/alert_tasks.hpp"
#include "core/blocking_pool.hpp"
#include "db/db_test_util.hpp"
#include "fakes/http_server.hpp"
#include "support/async_run.hpp"
#include "threat_intel/abuse_ipdb.hpp"

namespace corvantide::capture::analysis {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_holding(const std::string& out, const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
}

// On a full disk every alert insert failed and each wrote its line: 19,023 lines in 14 s, which then
// filled the log's disk. A repeating refusal is logged at most once a second, the line counting the
// failures it stands for.
TEST(AlertInsertFailures, ARepeatedRefusalIsLoggedAtMostOnceASecond) {
    using Task = std::function<boost::asio::awaitable<void>(std::shared_ptr<db::Database>, models::ThreatAlert)>;
    struct Case {
        const char* text;
        Task task;
    };
    const Case cases[] = {
        {"Failed to insert behavioral alert: ",
         [](std::shared_ptr<db::Database> d, models::ThreatAlert a) { return insert_behavioral_alert_task(d, a); }},
        {"Failed to insert threat_alert: ",
         [](std::shared_ptr<db::Database> d, models::ThreatAlert a) { return insert_threat_alert_task(d, a); }},
    };
    // Has to be far above the seconds the loop takes: without the limit there would be 300 lines
    // where a run of two seconds allows 3.
    constexpr std::size_t kInserts = 300;
    for (const auto& c : cases) {
        db::testing::TestDb t;  // no schema: the database refuses every insert
        models::ThreatAlert alert;
        alert.src_ip = "10.0.0.5";
        alert.dst_ip = "198.18.0.9";
        alert.severity = models::Severity::High;
        alert.category = models::ThreatCategory::Scanner;
        ::testing::internal::CaptureStdout();
        const auto began = std::chrono::steady_clock::now();
        // A coroutine lambda reads its captures through the closure object, so the closure is kept
        // in a named variable that outlives every run of the loop.
        const auto insert = [&]() -> boost::asio::awaitable<int> {
            co_await c.task(t.db, alert);
            co_return 0;
        };
        for (std::size_t i = 0; i < kInserts; ++i) t.run(insert());
        const auto elapsed = std::chrono::steady_clock::now() - began;
        const std::string out = ::testing::internal::GetCapturedStdout();
        const auto lines = lines_holding(out, c.text);
        ASSERT_FALSE(lines.empty()) << c.text;
        // The cast cuts fractions off. Lines at least a second apart within 2.9 s can fall at 0, 1
        // and 2 s, so 2 + 1 = 3 is the most that may appear.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 1) << c.text << "\n" << out.substr(0, 2000);
        EXPECT_NE(
            lines[0].find(std::string(" ERROR corvantide_agent::capture: ") + c.text + "no such table: threat_alerts"),
            std::string::npos)
            << lines[0];
        // The counts never claim more failures than there were.
        std::size_t counted = 0;
        // For a line ending in " (57 occurrences since the previous line)", open + 2 is the first
        // digit and stoul stops at the space, giving 57. A line without that ending stands for one
        // failure. Only an upper bound is checked, since failures after the last line are in no
        // line's count.
        for (const auto& line : lines) {
            const auto open = line.rfind(" (");
            counted += open != std::string::npos && line.ends_with(" occurrences since the previous line)")
                           ? std::stoul(line.substr(open + 2))
                           : 1;
        }
        EXPECT_LE(counted, kInserts) << c.text;
    }
}

std::string check_body(int score) {
    return fmt::format(R"({{"data":{{"ipAddress":"185.220.101.4","abuseConfidenceScore":{}}}}})", score);
}

// The client is built from the pool and the server's URL, so both must be declared before it; they
// are then also destroyed after it.
struct AbuseIpDbFollowUp : ::testing::Test {
    test::FakeHttpServer server;
    core::BlockingPool pool{2};
    std::shared_ptr<threat_intel::AbuseIpDbClient> client = std::make_shared<threat_intel::AbuseIpDbClient>(
        pool, std::string("k"), server.url("/api/v2"));
};

TEST_F(AbuseIpDbFollowUp, ReportsOnlyAtOrBelowScore24) {
    struct Case {
        int score;
        std::size_t reports;
    };
    for (const auto& c : {Case{0, 1}, Case{24, 1}, Case{25, 0}, Case{100, 0}}) {
        // The cases share one address, and a client reports an address once a day. With a shared
        // client the case of score 24 would send nothing after the case of score 0.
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
    // The other process name makes no difference: the address alone decides whether a report was
    // already sent.
    test::run_async(abuseipdb_report_task("185.220.101.4", "botnet", "b", client));
    EXPECT_EQ(server.requests_for("/api/v2/report").size(), 1u);
}

TEST_F(AbuseIpDbFollowUp, FailedCheckReportsNothingAndLookupFillsTheCache) {
    server.set("/api/v2/check", test::FakeResponse::with_status(500));
    test::run_async(abuseipdb_report_task("185.220.101.4", "botnet", "a", client));
    // A failed check must not pass for a score of 0, which would be reported.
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
