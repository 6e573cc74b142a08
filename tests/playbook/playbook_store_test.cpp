/*
 * Checks how the store sets up its rule table and fills it with the four default rules. Each test
 * runs init() on a fresh database, changes the table through plain SQL and runs init() again, as a
 * restart would. The rows are then read back with rules_of() and compared with the defaults.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "playbook/playbook_store.hpp"

namespace corvantide::playbook {
namespace {

using db::testing::integer;
using db::testing::TestDb;
using db::testing::text;

struct Rule {
    std::int64_t id;
    std::string name, categories, min_severity;
    std::int64_t threshold, window_secs, block_src_ip, block_dst_ip, enabled;
    friend bool operator==(const Rule&, const Rule&) = default;
};

// Reads the table directly and in id order, so the result does not depend on the store's own
// reading.
std::vector<Rule> rules_of(TestDb& t) {
    std::vector<Rule> out;
    for (const auto& r : t.rows("SELECT id, name, categories, min_severity, threshold, window_secs, block_src_ip, "
                                "block_dst_ip, enabled, created_at FROM playbook_rules ORDER BY id")) {
        // The creation time differs with each run, so it is only checked to be present and is left
        // out of Rule.
        EXPECT_FALSE(r[9].is_null());
        out.push_back({integer(r[0]), text(r[1]), text(r[2]), text(r[3]), integer(r[4]), integer(r[5]), integer(r[6]),
                       integer(r[7]), integer(r[8])});
    }
    return out;
}

// The ids are consecutive from first_id, since the rules are inserted one after the other.
std::vector<Rule> defaults_from(std::int64_t first_id) {
    return {
        {first_id, "C2 Auto-Block", "malware_c2,dns_tunneling", "critical", 1, 300, 1, 1, 1},
        {first_id + 1, "Brute Force Auto-Block", "brute_force", "high", 3, 300, 1, 0, 1},
        {first_id + 2, "Port Scan Auto-Block", "port_scan,closed_port_probe", "high", 5, 600, 1, 0, 1},
        {first_id + 3, "Flood Auto-Block", "flood", "critical", 1, 60, 1, 0, 1},
    };
}

TEST(PlaybookStore, DefaultRulesGoOnlyIntoAnEmptyTable) {
    TestDb t;
    PlaybookStore store(t.db->pool);
    ASSERT_TRUE(t.run(store.init()));
    EXPECT_EQ(rules_of(t), defaults_from(1));

    ASSERT_TRUE(t.run(store.init()));  // a restart with rules present inserts nothing
    EXPECT_EQ(rules_of(t).size(), 4u);

    t.exec("DELETE FROM playbook_rules WHERE id > 1; UPDATE playbook_rules SET enabled = 0");
    ASSERT_TRUE(t.run(store.init()));  // one disabled rule still counts
    EXPECT_EQ(rules_of(t).size(), 1u);

    t.exec("DELETE FROM playbook_rules");
    ASSERT_TRUE(t.run(store.init()));  // every rule deleted: the defaults return with fresh numbers
    // AUTOINCREMENT remembers the highest id ever given, even when the table is emptied. After ids
    // 1 to 4 the new rules therefore get 5 to 8.
    EXPECT_EQ(rules_of(t), defaults_from(5));
}

TEST(PlaybookStore, TableTextIsLaidOutAsCreated) {
    TestDb t;
    PlaybookStore store(t.db->pool);
    ASSERT_TRUE(t.run(store.init()));
    // SQLite keeps the text of the CREATE statement with its blanks and line breaks, so a changed
    // indentation in the store fails this test.
    auto sql = t.rows("SELECT sql FROM sqlite_master WHERE name = 'playbook_rules'");
    ASSERT_EQ(sql.size(), 1u);
    const std::string s = text(sql[0][0]);
    EXPECT_TRUE(
        s.starts_with("CREATE TABLE playbook_rules (\n                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"));
    EXPECT_TRUE(s.ends_with("created_at TEXT DEFAULT (datetime('now'))\n            )"));
}

TEST(PlaybookStore, InsertFailingAtTheThirdRuleKeepsTheFirstTwo) {
    TestDb t;
    PlaybookStore store(t.db->pool);
    ASSERT_TRUE(t.run(store.init()));
    // The trigger lets the first two inserts through and aborts the third. The two must survive,
    // so the inserts may not share a transaction that is rolled back.
    t.exec(R"(DELETE FROM playbook_rules;
        CREATE TRIGGER refuse_port_scan BEFORE INSERT ON playbook_rules
        WHEN NEW.name = 'Port Scan Auto-Block' BEGIN SELECT RAISE(ABORT, 'refused by test'); END;)");
    auto st = t.run(store.init());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "refused by test");
    auto rules = rules_of(t);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].name, "C2 Auto-Block");
    EXPECT_EQ(rules[1].name, "Brute Force Auto-Block");
    t.exec("DROP TRIGGER refuse_port_scan");
    ASSERT_TRUE(t.run(store.init()));  // not empty: the partial set stays partial
    EXPECT_EQ(rules_of(t).size(), 2u);
}

TEST(PlaybookStore, CreationFailureIsReturned) {
    TestDb t;
    // Tables and indexes share one set of names in SQLite, so an index of that name makes the
    // creation of the table fail.
    t.exec("CREATE TABLE other (x); CREATE INDEX playbook_rules ON other(x);");
    PlaybookStore store(t.db->pool);
    auto st = t.run(store.init());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "there is already an index named playbook_rules");
}

}  // namespace
}  // namespace corvantide::playbook
