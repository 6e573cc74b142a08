/*
 * Checks what the playbook and incident stores leave in SQLite after init(), using a throwaway
 * TestDb for each test. The tests run init() through t.run, which hands back its result, then read
 * the tables with plain SQL, so the stored rows and the catalog are what gets compared. Several
 * tests call init() again on the same database, because its effect depends on what the table
 * already holds. Others prepare the database first, with a trigger, an index or an older table, to
 * force a failure or a leftover state.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_test_util.hpp"
#include "incident/incident_store.hpp"
#include "playbook/playbook_store.hpp"

namespace corvantide::db {
namespace {

using testing::integer;
using testing::TestDb;
using testing::text;

// One playbook_rules row without created_at, whose value comes from the clock. The defaulted
// comparison lets a whole table be matched against an expected list in one EXPECT_EQ, and on
// failure any differing field counts.
struct Rule {
    std::int64_t id;
    std::string name, categories, min_severity;
    std::int64_t threshold, window_secs, block_src_ip, block_dst_ip, enabled;
    friend bool operator==(const Rule&, const Rule&) = default;
};

std::vector<Rule> rules_of(TestDb& t) {
    std::vector<Rule> out;
    // Vector comparison depends on order, so the rows are sorted by id to line up with
    // defaults_from.
    for (const auto& r : t.rows("SELECT id, name, categories, min_severity, threshold, window_secs, block_src_ip, "
                                "block_dst_ip, enabled, created_at FROM playbook_rules ORDER BY id")) {
        // created_at is column 9 of the SELECT; it can only be checked for presence.
        EXPECT_FALSE(r[9].is_null());
        out.push_back({integer(r[0]), text(r[1]), text(r[2]), text(r[3]), integer(r[4]), integer(r[5]), integer(r[6]),
                       integer(r[7]), integer(r[8])});
    }
    return out;
}

// The default set with consecutive ids from first_id: defaults_from(5) expects ids 5 to 8. The
// order of the list is the order in which init() must insert.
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
    playbook::PlaybookStore store(t.db->pool);
    ASSERT_TRUE(t.run(store.init()));
    EXPECT_EQ(rules_of(t), defaults_from(1));

    ASSERT_TRUE(t.run(store.init()));  // a restart with rules present inserts nothing
    EXPECT_EQ(rules_of(t).size(), 4u);

    // Leaves rule 1 alone, and disabled, so the next init() meets a table that is neither full nor
    // empty.
    t.exec("DELETE FROM playbook_rules WHERE id > 1; UPDATE playbook_rules SET enabled = 0");
    ASSERT_TRUE(t.run(store.init()));  // one disabled rule still counts
    EXPECT_EQ(rules_of(t).size(), 1u);

    t.exec("DELETE FROM playbook_rules");
    ASSERT_TRUE(t.run(store.init()));  // every rule deleted: the defaults return with fresh numbers
    // The id column is AUTOINCREMENT, so SQLite does not reuse ids 1 to 4 after the delete and the
    // second set starts at 5.
    EXPECT_EQ(rules_of(t), defaults_from(5));
}

TEST(PlaybookStore, TableTextIsLaidOutAsCreated) {
    TestDb t;
    playbook::PlaybookStore store(t.db->pool);
    ASSERT_TRUE(t.run(store.init()));
    // SQLite stores the text from the table name onwards as it was written, so line breaks and
    // indentation in the store's SQL are part of this check.
    auto sql = t.rows("SELECT sql FROM sqlite_master WHERE name = 'playbook_rules'");
    ASSERT_EQ(sql.size(), 1u);
    const std::string s = text(sql[0][0]);
    EXPECT_TRUE(s.starts_with("CREATE TABLE playbook_rules (\n                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"));
    EXPECT_TRUE(s.ends_with("created_at TEXT DEFAULT (datetime('now'))\n            )"));
}

TEST(PlaybookStore, InsertFailingAtTheThirdRuleKeepsTheFirstTwo) {
    TestDb t;
    playbook::PlaybookStore store(t.db->pool);
    ASSERT_TRUE(t.run(store.init()));
    // The table is emptied first, since init() would otherwise insert nothing and the trigger
    // would not fire. RAISE(ABORT) undoes the failing statement alone, so rows from earlier
    // statements stay.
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

TEST(ResponseTables, CreationFailureIsReturned) {
    TestDb t;
    // Tables and indexes share one set of names in SQLite, and IF NOT EXISTS does not excuse a
    // clash with an index, so creating either table must fail.
    t.exec("CREATE TABLE other (x); CREATE INDEX playbook_rules ON other(x); CREATE INDEX incidents ON other(x);");
    playbook::PlaybookStore playbooks(t.db->pool);
    incident::IncidentStore incidents(t.db->pool);
    auto p = t.run(playbooks.init());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "there is already an index named playbook_rules");
    auto i = t.run(incidents.init());
    ASSERT_FALSE(i);
    EXPECT_EQ(i.error().message(), "there is already an index named incidents");
}

TEST(IncidentStore, OneIncidentPerAddressAndStatus) {
    TestDb t;
    incident::IncidentStore store(t.db->pool);
    ASSERT_TRUE(t.run(store.init()));
    ASSERT_TRUE(t.run(store.init()));
    auto cols = t.rows("SELECT name FROM pragma_table_info('incidents') ORDER BY cid");
    std::vector<std::string> names;
    for (const auto& c : cols) names.push_back(text(c[0]));
    EXPECT_EQ(names, (std::vector<std::string>{"id", "src_ip", "first_seen", "last_seen", "alert_count", "categories",
                                               "max_severity", "country_code", "is_vpn", "vpn_provider", "status",
                                               "notes"}));
    const std::string insert = "INSERT INTO incidents (src_ip, first_seen, last_seen, status) VALUES (?, 'a', 'b', ?)";
    ASSERT_TRUE(t.run(t.db->pool->execute(insert, {Value("10.0.0.1"), Value("open")})));
    ASSERT_TRUE(t.run(t.db->pool->execute(insert, {Value("10.0.0.1"), Value("closed")})));
    // The same address was accepted as open and as closed above; a second open row breaks the
    // pair's uniqueness.
    auto dup = t.run(t.db->pool->execute(insert, {Value("10.0.0.1"), Value("open")}));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: incidents.src_ip, incidents.status");
    // The insert gave no value for these four columns, so the checks below read their defaults.
    auto row = t.rows("SELECT alert_count, categories, max_severity, is_vpn FROM incidents WHERE status = 'open'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(integer(row[0][0]), 1);
    EXPECT_EQ(text(row[0][1]), "");
    EXPECT_EQ(text(row[0][2]), "low");
    EXPECT_EQ(integer(row[0][3]), 0);
}

TEST(IncidentStore, ExistingTableWithOtherColumnsIsLeftAsItIs) {
    TestDb t;
    // A table of the right name but other columns must not make init() fail, and its row must
    // survive.
    t.exec("CREATE TABLE incidents (id INTEGER PRIMARY KEY, legacy TEXT); INSERT INTO incidents (legacy) VALUES ('x')");
    incident::IncidentStore store(t.db);
    ASSERT_TRUE(t.run(store.init()));
    auto rows = t.rows("SELECT legacy FROM incidents");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(text(rows[0][0]), "x");
}

}  // namespace
}  // namespace corvantide::db
