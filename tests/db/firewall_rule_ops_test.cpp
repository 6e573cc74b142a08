/*
 * Runs one ordered scenario on the firewall_rules table: block, lift, lift again, block again,
 * then the same calls with the storage switch off. Each step checks the rows left by the one
 * before, so the steps cannot be reordered. The `_at` calls pin the times that are compared; the
 * plain ones serve where no time is read.
 */
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "db/firewall_rule_ops.hpp"
#include "db_test_util.hpp"
#include "switch_util.hpp"

namespace corvantide::db {
namespace {

using namespace std::chrono;
using testing::integer;
using testing::text;

using FirewallRuleOps = testing::SchemaTest;

// Gives 09:00 UTC on that day of March 2026: at(2) is stored as 2026-03-02T09:00:00+00:00.
core::SysNanos at(int day, milliseconds extra = {}) { return testing::march_day(day, extra); }

TEST_F(FirewallRuleOps, FirewallRuleHistory) {
    auto rule = [&] { return t.rows("SELECT id, reason, applied_by, created_at, removed_at FROM firewall_rules"); };
    ASSERT_TRUE(t.run(upsert_firewall_rule_at(*t.db, "ip", "1.2.3.4", "block", "first", "api", at(1))));
    ASSERT_TRUE(t.run(remove_firewall_rule_at(*t.db, "ip", "1.2.3.4", "block", at(2))));
    ASSERT_TRUE(t.run(remove_firewall_rule_at(*t.db, "ip", "1.2.3.4", "block", at(3))));
    auto lifted = rule();
    ASSERT_EQ(lifted.size(), 1u);
    EXPECT_EQ(text(lifted[0][4]), "2026-03-02T09:00:00+00:00");  // the first lift stays

    // Blocking a lifted target again reuses row 1: the missing reason overwrites "first" with
    // NULL, created_at moves to day 4 and removed_at is cleared.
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
    EXPECT_EQ(text(t.rows("SELECT target_value FROM firewall_rules WHERE target_type = 'program'")[0][0]),
              "C:\\a 'b'; DROP TABLE x");

    // Switch off: the lift is not recorded and the row stays active.
    ASSERT_TRUE(t.run(testing::set_switch(*t.db, &models::StorageConfig::store_firewall_rules, false)));
    // Both calls still report success with the switch off, so only the table shows that they were
    // skipped.
    ASSERT_TRUE(t.run(remove_firewall_rule(*t.db, "ip", "1.2.3.4", "block")));
    ASSERT_TRUE(t.run(upsert_firewall_rule(*t.db, "ip", "9.9.9.9", "block", "r", "api")));
    EXPECT_TRUE(rule()[0][4].is_null());
    EXPECT_EQ(t.rows("SELECT id FROM firewall_rules").size(), 2u);
}

}  // namespace
}  // namespace corvantide::db
