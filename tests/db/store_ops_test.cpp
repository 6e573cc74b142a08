/*
 * Runs the signature, threat intel and firewall rule operations against a real schema and checks
 * the rows they leave. Most steps write through an operation and read back with SQL; the threat
 * intel load goes the other way, from rows planted by SQL to structs. Firewall times are passed in
 * through the _at variants where a test has to compare them. Two tests also turn a storage switch
 * off and expect the operations to succeed without writing.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "db/firewall_rule_ops.hpp"
#include "db/signature_ops.hpp"
#include "db/threat_intel_ops.hpp"
#include "db_test_util.hpp"
#include "switch_util.hpp"

namespace corvantide::db {
namespace {

using namespace std::chrono;
using testing::integer;
using testing::TestDb;
using testing::text;

// GoogleTest builds a new fixture for each test, so each one starts with its own TestDb and no
// rows from another. A fatal failure in SetUp keeps the test body from running.
class StoreOps : public ::testing::Test {
protected:
    void SetUp() override {
        auto st = t.run(t.db->init_schema());
        ASSERT_TRUE(st) << st.error().message();
    }
    TestDb t;
};

// Nine o'clock UTC on a day of March 2026: at(5, 250ms) is 2026-03-05T09:00:00.250.
core::SysNanos at(int day, milliseconds extra = {}) { return sys_days{year{2026} / 3 / day} + hours{9} + extra; }

models::AppSignature signature(std::string name, std::string hash, core::SysNanos updated) {
    models::AppSignature s;
    s.app_name = std::move(name);
    s.app_hash = std::move(hash);
    s.app_version = "unknown";
    s.os = "windows";
    s.created_at = updated;
    s.updated_at = updated;
    return s;
}

TEST_F(StoreOps, SignatureUpsertKeepsFirstHashAndReplacesDataAndTime) {
    ASSERT_TRUE(t.run(upsert_signature(*t.db, signature("app.exe", "aa", at(5, 250ms)))));
    // Dated four days before the first write, so the checks show that the later call wins whatever
    // its timestamp says.
    auto later = signature("app.exe", "bb", at(1));
    later.sample_count = 9;
    ASSERT_TRUE(t.run(upsert_signature(*t.db, later)));
    ASSERT_TRUE(t.run(upsert_signature(*t.db, signature("App.exe", "cc", at(2)))));

    auto rows = t.rows("SELECT id, app_name, app_hash, data, updated_at FROM signatures ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(integer(rows[0][0]), 1);
    EXPECT_EQ(text(rows[0][2]), "aa");
    // data follows the second write while the app_hash column above keeps "aa" from the first.
    EXPECT_EQ(text(rows[0][3]), models::serialize(later));
    EXPECT_EQ(text(rows[0][4]), "2026-03-01T09:00:00+00:00");
    EXPECT_EQ(text(rows[1][1]), "App.exe");

    ASSERT_TRUE(t.run(upsert_signature(*t.db, signature("ms.exe", "", at(3, 250ms)))));
    EXPECT_EQ(text(t.rows("SELECT updated_at FROM signatures WHERE app_name = 'ms.exe'")[0][0]),
              "2026-03-03T09:00:00.250+00:00");
}

TEST_F(StoreOps, ThreatIntelLoadFallsBackPerColumnAndKeepsTableOrder) {
    // Each row spoils different columns: a confidence outside 0 to 255, a category or severity in
    // the wrong case, or a word that names no severity. The final UPDATE touches the first row
    // last, to show that this does not move it in the result.
    t.exec(R"SQL(
INSERT INTO threat_intel (ip_or_cidr, category, severity, source, confidence, threat_name, first_seen, last_seen)
VALUES ('10.0.0.0/8', 'botnet', 'critical', 'a', 300, 'n', 'x', 'x');
INSERT INTO threat_intel (ip_or_cidr, category, severity, source, confidence, first_seen, last_seen)
VALUES ('10.1.0.0/16', 'Malware_c2', 'Critical', 'b', -1, 'x', 'x');
INSERT INTO threat_intel (ip_or_cidr, category, severity, source, confidence, actor, first_seen, last_seen)
VALUES ('1.2.3.4', 'unknown', 'word', 'c', 100, 'APT', 'x', 'x');
UPDATE threat_intel SET description = 'later' WHERE ip_or_cidr = '10.0.0.0/8';
)SQL");
    auto r = t.run(load_threat_intel(*t.db));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 3u);
    const auto& e = *r;
    EXPECT_EQ(e[0].ip_or_cidr, "10.0.0.0/8");
    EXPECT_EQ(e[0].category, models::ThreatCategory::Botnet);
    EXPECT_EQ(e[0].severity, models::Severity::Critical);
    // Confidence keeps its low eight bits instead of being clamped: 300 - 256 = 44, and the -1 of
    // the second row becomes 255.
    EXPECT_EQ(e[0].confidence, 44);
    EXPECT_EQ(e[0].description, "later");
    EXPECT_EQ(e[0].threat_name, "n");
    // Matching is case-sensitive, so 'Malware_c2' gives Unknown and 'Critical' gives Medium. The
    // row is still loaded, with its other columns intact.
    EXPECT_EQ(e[1].category, models::ThreatCategory::Unknown);
    EXPECT_EQ(e[1].severity, models::Severity::Medium);
    EXPECT_EQ(e[1].confidence, 255);
    EXPECT_EQ(e[1].threat_name, std::nullopt);
    EXPECT_EQ(e[2].severity, models::Severity::Medium);
    EXPECT_EQ(e[2].confidence, 100);
    EXPECT_EQ(e[2].actor, "APT");

    // A missing table has to come back as an error, not as an empty list.
    t.exec("DROP TABLE threat_intel");
    EXPECT_FALSE(t.run(load_threat_intel(*t.db)));
}

TEST_F(StoreOps, ThreatIntelMergeIsAllOrNothingAndHonoursItsSwitch) {
    std::vector<models::IocEntry> entries(2);
    entries[0].ip_or_cidr = "1.2.3.4";
    entries[0].source = "feed";
    entries[0].confidence = 80;
    entries[0].category = models::ThreatCategory::Botnet;
    entries[1].ip_or_cidr = "5.6.7.0/24";
    entries[1].source = "feed";
    ASSERT_TRUE(t.run(merge_threat_intel(*t.db, entries, "2026-03-01T09:00:00+00:00")));
    auto loaded = t.run(load_threat_intel(*t.db));
    ASSERT_TRUE(loaded);
    // The whole structs are compared, so fields left at their defaults must survive the round trip
    // through the table as well.
    EXPECT_EQ(*loaded, entries);

    // A trigger makes the second upsert fail: the first one is rolled back with it.
    t.exec("CREATE TRIGGER no_nines BEFORE INSERT ON threat_intel WHEN NEW.ip_or_cidr = '9.9.9.9' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::vector<models::IocEntry> bad(2);
    bad[0].ip_or_cidr = "8.8.8.8";
    bad[1].ip_or_cidr = "9.9.9.9";
    auto st = t.run(merge_threat_intel(*t.db, bad, "2026-03-02T09:00:00+00:00"));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("refused"), std::string::npos);
    EXPECT_EQ(t.rows("SELECT * FROM threat_intel").size(), 2u);

    ASSERT_TRUE(t.run(testing::set_switch(*t.db, &models::StorageConfig::store_threat_intel, false)));
    std::vector<models::IocEntry> more(1);
    more[0].ip_or_cidr = "7.7.7.7";
    ASSERT_TRUE(t.run(merge_threat_intel(*t.db, more, "2026-03-03T09:00:00+00:00")));
    EXPECT_EQ(t.rows("SELECT * FROM threat_intel").size(), 2u);
}

TEST_F(StoreOps, FirewallRuleHistory) {
    // Runs the query anew on each call, so each use sees the table as it is at that moment.
    auto rule = [&] { return t.rows("SELECT id, reason, applied_by, created_at, removed_at FROM firewall_rules"); };
    ASSERT_TRUE(t.run(upsert_firewall_rule_at(*t.db, "ip", "1.2.3.4", "block", "first", "api", at(1))));
    ASSERT_TRUE(t.run(remove_firewall_rule_at(*t.db, "ip", "1.2.3.4", "block", at(2))));
    ASSERT_TRUE(t.run(remove_firewall_rule_at(*t.db, "ip", "1.2.3.4", "block", at(3))));
    auto lifted = rule();
    ASSERT_EQ(lifted.size(), 1u);
    EXPECT_EQ(text(lifted[0][4]), "2026-03-02T09:00:00+00:00");  // the first lift stays

    // Blocking a lifted target again reuses its row: id stays 1, the reason "first" gives way to
    // null, created_at starts over and removed_at is cleared. The table therefore holds the latest
    // state of a target, not one row per block.
    ASSERT_TRUE(t.run(upsert_firewall_rule_at(*t.db, "ip", "1.2.3.4", "block", std::nullopt, "user", at(4))));
    auto active = rule();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(integer(active[0][0]), 1);
    EXPECT_TRUE(active[0][1].is_null());
    EXPECT_EQ(text(active[0][2]), "user");
    EXPECT_EQ(text(active[0][3]), "2026-03-04T09:00:00+00:00");
    EXPECT_TRUE(active[0][4].is_null());

    // Never blocked: nothing changes. Quotes and SQL words are data.
    ASSERT_TRUE(t.run(remove_firewall_rule(*t.db, "program", "C:\\x.exe", "block")));
    ASSERT_TRUE(t.run(upsert_firewall_rule(*t.db, "program", "C:\\a 'b'; DROP TABLE x", "block", std::nullopt, "api")));
    EXPECT_EQ(text(t.rows("SELECT target_value FROM firewall_rules WHERE target_type = 'program'")[0][0]), "C:\\a 'b'; DROP TABLE x");

    // Switch off: the lift is not recorded and the row stays active.
    ASSERT_TRUE(t.run(testing::set_switch(*t.db, &models::StorageConfig::store_firewall_rules, false)));
    ASSERT_TRUE(t.run(remove_firewall_rule(*t.db, "ip", "1.2.3.4", "block")));
    ASSERT_TRUE(t.run(upsert_firewall_rule(*t.db, "ip", "9.9.9.9", "block", "r", "api")));
    EXPECT_TRUE(rule()[0][4].is_null());
    EXPECT_EQ(t.rows("SELECT id FROM firewall_rules").size(), 2u);
}

}  // namespace
}  // namespace corvantide::db
