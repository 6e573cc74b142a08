/*
 * Checks how threat alerts are stored, scored and listed, by running the insert and query
 * operations against the fixture's database t. SetUp creates the schema before each test body.
 * Some tests store alerts through the insert functions, others write raw rows so that times,
 * scores and odd column values can be chosen. Reading goes through list() where the JSON form
 * matters and through plain SELECTs where a single column does.
 */
#include "db/alert_ops.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_test_util.hpp"
#include "switch_util.hpp"
#include "json/value.hpp"

namespace corvantide::db {
namespace {

using namespace std::chrono;
using testing::TestDb;

class AlertOps : public ::testing::Test {
protected:
    void SetUp() override {
        auto st = t.run(t.db->init_schema());
        ASSERT_TRUE(st) << st.error().message();
    }

    // A failed ASSERT in a helper returns from the helper alone, so the test body would still go
    // on.
    void set_store_alerts(bool on) {
        ASSERT_TRUE(t.run(testing::set_switch(*t.db, &models::StorageConfig::store_threat_alerts, on)));
    }

    // The baseline test repeats this process name, destination and port in its connection_baseline
    // row, and the column test spells them out in its JSON; change them together.
    static models::ThreatAlert alert(models::Severity severity = models::Severity::High, std::uint8_t confidence = 95) {
        models::ThreatAlert a;
        a.src_ip = "192.168.1.5";
        a.dst_ip = "203.0.113.7";
        a.dst_port = 443;
        a.protocol = "TCP";
        a.process_name = "svc.exe";
        a.process_pid = 4242;
        a.category = models::ThreatCategory::MalwareC2;
        a.severity = severity;
        a.source = "feed";
        a.confidence = confidence;
        a.matched_cidr = "203.0.113.0/24";
        return a;
    }

    // A failed query is recorded as a test failure and yields an empty vector, so callers check
    // the size before they index.
    std::vector<json::Value> list(AlertQuery q = {}) {
        auto r = t.run(query_threat_alerts(*t.db, q));
        EXPECT_TRUE(r) << r.error().message();
        return r ? std::move(*r) : std::vector<json::Value>{};
    }

    // Stores a row with a chosen time, severity, category and score.
    void row(const std::string& ts, const std::string& severity, const std::string& category, int score) {
        // The values are pasted into the SQL text as they are, so none may contain a single quote.
        t.exec("INSERT INTO threat_alerts (ts, dst_ip, category, severity, anomaly_score) VALUES ('" + ts +
               "', '1.1.1.1', '" + category + "', '" + severity + "', " + std::to_string(score) + ")");
    }

    static std::string ts_of(const json::Value& v) { return *v.find("ts")->as_string(); }

    TestDb t;
};

TEST_F(AlertOps, InsertStoresEveryColumnAndListingReadsItBack) {
    auto a = alert();
    a.country_code = "NL";
    a.asn = 64500;
    a.is_vpn = true;
    a.vpn_provider = "Acme VPN";
    a.abuseipdb_score = 77;
    a.bytes = 1234;
    // The quote and the SQL in this name must come back unchanged as text, and the table must
    // still be there to list.
    a.threat_name = "it's; DROP TABLE threat_alerts";
    auto now = sys_days{year{2026} / 3 / 14} + hours{9} + milliseconds{250};
    ASSERT_TRUE(t.run(insert_threat_alert_at(*t.db, a, now)));

    auto rows = list();
    ASSERT_EQ(rows.size(), 1u);
    // The whole text is compared, with its keys in alphabetical order, so an added, lost or
    // renamed key fails here. The process name is listed as process, the time appears under both
    // timestamp and ts, and actor, which was never set, is null.
    EXPECT_EQ(
        json::to_text(rows[0]),
        R"({"abuseipdb_score":77,"actor":null,"anomaly_score":79,"asn":64500,"baseline_known":false,"bytes":1234,)"
        R"("category":"malware_c2","confidence":95,"country_code":"NL","dst_ip":"203.0.113.7","dst_port":443,"id":1,)"
        R"("is_vpn":true,"matched_cidr":"203.0.113.0/24","process":"svc.exe","process_pid":4242,"protocol":"TCP",)"
        R"("severity":"high","source":"feed","src_ip":"192.168.1.5","threat_name":"it's; DROP TABLE threat_alerts",)"
        R"("timestamp":"2026-03-14T09:00:00.250+00:00","ts":"2026-03-14T09:00:00.250+00:00","vpn_provider":"Acme VPN"})");
}

TEST_F(AlertOps, BaselineProbeIgnoresProtocolAndAFailedProbeStillInserts) {
    ASSERT_TRUE(t.run(insert_threat_alert(*t.db, alert())));
    // The row says UDP while the alert says TCP; the second alert must still count as known.
    t.exec(
        "INSERT INTO connection_baseline (process_name, dst_ip, dst_port, protocol, first_seen, last_seen) "
        "VALUES ('svc.exe', '203.0.113.7', 443, 'UDP', 'x', 'x')");
    ASSERT_TRUE(t.run(insert_threat_alert(*t.db, alert())));
    // Without the table the lookup cannot succeed. The third alert is stored all the same, with
    // baseline_known 0.
    t.exec("DROP TABLE connection_baseline");
    ASSERT_TRUE(t.run(insert_threat_alert(*t.db, alert())));

    auto rows = t.rows("SELECT baseline_known FROM threat_alerts ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(testing::integer(rows[0][0]), 0);
    EXPECT_EQ(testing::integer(rows[1][0]), 1);
    EXPECT_EQ(testing::integer(rows[2][0]), 0);
}

TEST_F(AlertOps, SwitchOffWritesNothingAndSkippedAlertsAreNotReplayed) {
    set_store_alerts(false);
    // With the switch off the insert still reports success; it just leaves no row.
    ASSERT_TRUE(t.run(insert_threat_alert(*t.db, alert())));
    EXPECT_TRUE(t.rows("SELECT id FROM threat_alerts").empty());
    set_store_alerts(true);
    // This alert differs from the skipped one in severity and confidence. The single row must
    // carry its score of 10, so turning the switch on did not bring the first one back.
    ASSERT_TRUE(t.run(insert_threat_alert(*t.db, alert(models::Severity::Low, 0))));
    auto rows = t.rows("SELECT anomaly_score FROM threat_alerts");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(testing::integer(rows[0][0]), 10);
}

TEST_F(AlertOps, ListingFiltersCombineAndPageNewestFirst) {
    // One row a day, inserted oldest first, so the day alone identifies a row and the expected
    // newest-first order is the reverse of insertion.
    row("2026-03-01T10:00:00+00:00", "high", "port_scan", 70);
    row("2026-03-02T10:00:00+00:00", "low", "port_scan", 15);
    row("2026-03-03T10:00:00+00:00", "high", "beacon_c2", 65);
    row("2026-03-04T10:00:00+00:00", "high", "port_scan", 55);
    row("2026-03-05T10:00:00+00:00", "critical", "port_scan", 95);

    struct Case {
        AlertQuery query;
        std::vector<std::string> days;  // the day of each row, in answer order
    };
    auto q = [](auto f) {
        AlertQuery a;
        f(a);
        return a;
    };
    // Severity is matched with its case, so High finds nothing. The date-only since of 2026-03-03
    // sorts before 2026-03-03T10:00:00, which keeps day 03 in the answer.
    const Case cases[] = {
        {q([](AlertQuery&) {}), {"05", "04", "03", "02", "01"}},
        {q([](AlertQuery& a) { a.limit = 2; }), {"05", "04"}},
        {q([](AlertQuery& a) {
             a.limit = 2;
             a.offset = 2;
         }),
         {"03", "02"}},
        {q([](AlertQuery& a) {
             // SQLite takes a negative LIMIT as no upper bound; the offset of 4 then skips days 05
             // to 02 and leaves 01.
             a.limit = -1;
             a.offset = 4;
         }),
         {"01"}},
        {q([](AlertQuery& a) { a.severity = "high"; }), {"04", "03", "01"}},
        {q([](AlertQuery& a) { a.severity = "High"; }), {}},
        {q([](AlertQuery& a) {
             a.severity = "high";
             a.category = "port_scan";
         }),
         {"04", "01"}},
        {q([](AlertQuery& a) { a.since = "2026-03-03"; }), {"05", "04", "03"}},
        {q([](AlertQuery& a) {
             a.min_anomaly_score = 60;
             a.category = "port_scan";
         }),
         {"05", "01"}},
        {q([](AlertQuery& a) {
             // Day 01 falls to since, 02 to severity and score, 03 to category and 05 to severity,
             // which leaves 04 with its score of 55.
             a.severity = "high";
             a.category = "port_scan";
             a.since = "2026-03-02T00:00:00+00:00";
             a.min_anomaly_score = 50;
         }),
         {"04"}},
    };
    for (const Case& c : cases) {
        auto rows = list(c.query);
        std::vector<std::string> days;
        // In 2026-03-05T10:00:00+00:00 the two characters from index 8 are the day, 05.
        for (const auto& r : rows) days.push_back(ts_of(r).substr(8, 2));
        EXPECT_EQ(days, c.days);
    }
}

TEST_F(AlertOps, RowFallbacksForNullAndMistypedColumns) {
    t.exec(
        "INSERT INTO threat_alerts (ts, dst_ip, dst_port, category, severity, asn, confidence, abuseipdb_score, "
        "anomaly_score, baseline_known, is_vpn) "
        "VALUES ('t', '1.1.1.1', NULL, 'whatever', 'odd', NULL, 'high', 300, -1, NULL, 'yes')");
    auto rows = list();
    ASSERT_EQ(rows.size(), 1u);
    const json::Value& v = rows[0];
    EXPECT_EQ(*v.find("dst_port"), json::Value(std::int64_t{0}));
    EXPECT_TRUE(v.find("asn")->is_null());
    EXPECT_EQ(*v.find("confidence"), json::Value(std::int64_t{0}));
    // Scores are cut to eight bits: 300 - 256 = 44, and -1 below becomes 255.
    EXPECT_EQ(*v.find("abuseipdb_score"), json::Value(std::uint64_t{44}));
    EXPECT_EQ(*v.find("anomaly_score"), json::Value(std::uint64_t{255}));
    EXPECT_EQ(*v.find("baseline_known"), json::Value(false));
    EXPECT_EQ(*v.find("is_vpn"), json::Value(false));
    EXPECT_EQ(*v.find("severity"), json::Value("odd"));
    EXPECT_EQ(*v.find("category"), json::Value("whatever"));
    // NULL is not treated alike everywhere: asn and src_ip stay null, while dst_port falls back to
    // 0 and process to the empty text.
    EXPECT_TRUE(v.find("src_ip")->is_null());
    EXPECT_EQ(*v.find("process"), json::Value(""));
}

TEST_F(AlertOps, ListingFailureIsTheDriversError) {
    t.exec("DROP TABLE threat_alerts");
    auto r = t.run(query_threat_alerts(*t.db, AlertQuery{}));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("no such table"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace corvantide::db
