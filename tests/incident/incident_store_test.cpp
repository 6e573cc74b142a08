/*
 * Runs IncidentStore::init() on databases in different starting states and checks the resulting
 * schema, its constraints or the error. TestDb supplies the database, runs the asynchronous calls
 * to their end and reads rows back through plain SQL, so the checks do not depend on the store's
 * own queries.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "incident/incident_store.hpp"

namespace corvantide::incident {
namespace {

using db::Value;
using db::testing::integer;
using db::testing::TestDb;
using db::testing::text;

TEST(IncidentStore, CreationFailureIsReturned) {
    TestDb t;
    // SQLite keeps tables and indexes in one name space, so this index blocks a table called
    // incidents even under IF NOT EXISTS.
    t.exec("CREATE TABLE other (x); CREATE INDEX incidents ON other(x);");
    IncidentStore store(t.db->pool);
    auto st = t.run(store.init());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "there is already an index named incidents");
}

TEST(IncidentStore, OneIncidentPerAddressAndStatus) {
    TestDb t;
    IncidentStore store(t.db->pool);
    ASSERT_TRUE(t.run(store.init()));
    // The second call finds the table already there and must succeed too, as it would on every
    // later start.
    ASSERT_TRUE(t.run(store.init()));
    // Ordering by cid gives the columns in their declared order.
    auto cols = t.rows("SELECT name FROM pragma_table_info('incidents') ORDER BY cid");
    std::vector<std::string> names;
    for (const auto& c : cols) names.push_back(text(c[0]));
    EXPECT_EQ(names,
              (std::vector<std::string>{"id", "src_ip", "first_seen", "last_seen", "alert_count", "categories",
                                        "max_severity", "country_code", "is_vpn", "vpn_provider", "status", "notes"}));
    // Leaves out the other columns so that their defaults can be checked below.
    const std::string insert = "INSERT INTO incidents (src_ip, first_seen, last_seen, status) VALUES (?, 'a', 'b', ?)";
    ASSERT_TRUE(t.run(t.db->pool->execute(insert, {Value("10.0.0.1"), Value("open")})));
    ASSERT_TRUE(t.run(t.db->pool->execute(insert, {Value("10.0.0.1"), Value("closed")})));
    auto dup = t.run(t.db->pool->execute(insert, {Value("10.0.0.1"), Value("open")}));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: incidents.src_ip, incidents.status");
    auto row = t.rows("SELECT alert_count, categories, max_severity, is_vpn FROM incidents WHERE status = 'open'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(integer(row[0][0]), 1);
    EXPECT_EQ(text(row[0][1]), "");
    EXPECT_EQ(text(row[0][2]), "low");
    EXPECT_EQ(integer(row[0][3]), 0);
}

TEST(IncidentStore, ExistingTableWithOtherColumnsIsLeftAsItIs) {
    TestDb t;
    t.exec("CREATE TABLE incidents (id INTEGER PRIMARY KEY, legacy TEXT); INSERT INTO incidents (legacy) VALUES ('x')");
    IncidentStore store(t.db);
    ASSERT_TRUE(t.run(store.init()));
    // The row can be read back only if init() neither replaced the table nor dropped its old
    // column.
    auto rows = t.rows("SELECT legacy FROM incidents");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(text(rows[0][0]), "x");
}

}  // namespace
}  // namespace corvantide::incident
