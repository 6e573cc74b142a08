/*
 * Checks how threat intelligence entries travel to and from the threat_intel table. One test
 * writes rows in raw SQL and reads them back with load_threat_intel; the other writes through
 * merge_threat_intel and uses the loader, then plain row counts, to see what was stored. Steps
 * within a test build on one another: the later counts of 2 are the rows left by the first merge.
 */
#include <string>

#include <gtest/gtest.h>

#include "db/threat_intel_ops.hpp"
#include "db_test_util.hpp"
#include "switch_util.hpp"

namespace corvantide::db {
namespace {

using testing::integer;
using testing::text;

using ThreatIntelOps = testing::SchemaTest;

TEST_F(ThreatIntelOps, ThreatIntelLoadFallsBackPerColumnAndKeepsTableOrder) {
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
    // The stored integer is cut to its low 8 bits: 300 becomes 300 - 256 = 44, and the -1 of the
    // next row becomes 255.
    EXPECT_EQ(e[0].confidence, 44);
    EXPECT_EQ(e[0].description, "later");
    EXPECT_EQ(e[0].threat_name, "n");
    EXPECT_EQ(e[1].category, models::ThreatCategory::Unknown);
    // Severity is matched by exact case: 'critical' loads as Critical above, but 'Critical' falls
    // back to Medium, as 'word' does below. The fallback touches one column and the row still
    // loads.
    EXPECT_EQ(e[1].severity, models::Severity::Medium);
    EXPECT_EQ(e[1].confidence, 255);
    EXPECT_EQ(e[1].threat_name, std::nullopt);
    EXPECT_EQ(e[2].severity, models::Severity::Medium);
    EXPECT_EQ(e[2].confidence, 100);
    EXPECT_EQ(e[2].actor, "APT");

    // Without the table the load must report an error, not an empty list.
    t.exec("DROP TABLE threat_intel");
    EXPECT_FALSE(t.run(load_threat_intel(*t.db)));
}

TEST_F(ThreatIntelOps, ThreatIntelMergeIsAllOrNothingAndHonoursItsSwitch) {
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
    EXPECT_EQ(*loaded, entries);

    // A trigger makes the second upsert fail: the first one is rolled back with it.
    t.exec(
        "CREATE TRIGGER no_nines BEFORE INSERT ON threat_intel WHEN NEW.ip_or_cidr = '9.9.9.9' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::vector<models::IocEntry> bad(2);
    bad[0].ip_or_cidr = "8.8.8.8";
    bad[1].ip_or_cidr = "9.9.9.9";
    auto st = t.run(merge_threat_intel(*t.db, bad, "2026-03-02T09:00:00+00:00"));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("refused"), std::string::npos);
    EXPECT_EQ(t.rows("SELECT * FROM threat_intel").size(), 2u);

    // With the switch off a merge still reports success but leaves the table as it was.
    ASSERT_TRUE(t.run(testing::set_switch(*t.db, &models::StorageConfig::store_threat_intel, false)));
    std::vector<models::IocEntry> more(1);
    more[0].ip_or_cidr = "7.7.7.7";
    ASSERT_TRUE(t.run(merge_threat_intel(*t.db, more, "2026-03-03T09:00:00+00:00")));
    EXPECT_EQ(t.rows("SELECT * FROM threat_intel").size(), 2u);
}

}  // namespace
}  // namespace corvantide::db
