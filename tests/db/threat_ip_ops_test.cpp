/*
 * Checks that upsert_threat_ip keeps one row per address, updating it in place, and that it writes
 * nothing while the storage switch is off.
 */
#include <string>

#include <gtest/gtest.h>

#include "db/threat_ip_ops.hpp"
#include "db_test_util.hpp"
#include "switch_util.hpp"

namespace corvantide::db {
namespace {

using testing::integer;
using testing::text;

using ThreatIpOps = testing::SchemaTest;

TEST_F(ThreatIpOps, ThreatIpUpsertKeepsTheRowAndOverwritesItsColumns) {
    ASSERT_TRUE(t.run(upsert_threat_ip(*t.db, {"203.0.113.0/24", "XX", "high", "feed-a", "botnet"})));
    // Set the time far back, so that the second upsert's refresh of last_seen shows even if both
    // upserts run within the same second.
    t.exec("UPDATE threat_ips SET last_seen = '2000-01-01 00:00:00'");
    ASSERT_TRUE(t.run(upsert_threat_ip(*t.db, {"203.0.113.0/24", "FR", "low", "feed-b", "scanner"})));
    auto r = t.rows("SELECT id, ip, country_code, severity, source, category, last_seen FROM threat_ips");
    ASSERT_EQ(r.size(), 1u);
    // The row keeps its first id, so anything that refers to it by id still finds it.
    EXPECT_EQ(integer(r[0][0]), 1);
    EXPECT_EQ(text(r[0][1]), "203.0.113.0/24");
    EXPECT_EQ(text(r[0][2]), "FR");
    EXPECT_EQ(text(r[0][3]), "low");
    EXPECT_EQ(text(r[0][4]), "feed-b");
    EXPECT_EQ(text(r[0][5]), "scanner");
    EXPECT_NE(text(r[0][6]), "2000-01-01 00:00:00");

    ASSERT_TRUE(t.run(testing::set_switch(*t.db, &models::StorageConfig::store_threat_intel, false)));
    ASSERT_TRUE(t.run(upsert_threat_ip(*t.db, {"198.51.100.1", "XX", "high", "f", "botnet"})));
    // The skipped write counts as success; the one row is the earlier address.
    EXPECT_EQ(count("threat_ips"), 1);
}

}  // namespace
}  // namespace corvantide::db
