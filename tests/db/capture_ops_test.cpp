/*
 * Covers the storage side of traffic capture: batches of connections, their purge by age, the
 * switch that turns connection storage on or off, and the per-process statistics. The tests share
 * the fixture's database t, whose schema SetUp creates first. Rows go in through the operation
 * under test and are read back with plain SELECTs, so a mistake in writing cannot be hidden by a
 * matching one in reading.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/connection_flush_task.hpp"
#include "db/app_stats_ops.hpp"
#include "db/connection_ops.hpp"
#include "db_test_util.hpp"
#include "switch_util.hpp"

namespace corvantide::db {
namespace {

using testing::integer;
using testing::TestDb;
using testing::text;

class CaptureOps : public ::testing::Test {
protected:
    void SetUp() override {
        auto st = t.run(t.db->init_schema());
        ASSERT_TRUE(st) << st.error().message();
    }

    static models::ConnectionRow connection(std::string process, std::int64_t sent, std::int64_t recv,
                                             std::string started = "2025-03-14T09:30:01.250+00:00") {
        // The fields are filled by position, so this order must follow models::ConnectionRow. The
        // two byte counts have the same type, and swapping them would still compile.
        return {"10.0.0.2",       "185.220.101.4", 50000, 443, "TCP", std::move(process), sent, recv, std::move(started),
                "2025-03-14T09:40:00+00:00"};
    }

    TestDb t;
};

TEST_F(CaptureOps, ConnectionBatchWritesEveryColumnAndSkipsSilentRows) {
    // curl only sends and sshd only receives, so one direction with traffic is enough to keep a
    // row; idle has none and is skipped.
    std::vector<models::ConnectionRow> rows{connection("curl", 120, 0), connection("idle", 0, 0),
                                             connection("sshd", 0, 4000)};
    ASSERT_TRUE(t.run(insert_connection_batch(*t.db, rows)));

    const auto stored = t.rows(
        "SELECT src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, bytes_recv, started_at, ended_at "
        "FROM connections ORDER BY id");
    ASSERT_EQ(stored.size(), 2u) << "a row without a byte either way is left out";
    // Ordering by id gives the order of insertion: curl is stored[0] and sshd, once idle is left
    // out, is stored[1].
    EXPECT_EQ(text(stored[0][0]), "10.0.0.2");
    EXPECT_EQ(text(stored[0][1]), "185.220.101.4");
    EXPECT_EQ(integer(stored[0][2]), 50000);
    EXPECT_EQ(integer(stored[0][3]), 443);
    EXPECT_EQ(text(stored[0][4]), "TCP");
    EXPECT_EQ(text(stored[0][5]), "curl");
    EXPECT_EQ(integer(stored[0][6]), 120);
    EXPECT_EQ(integer(stored[0][7]), 0);
    EXPECT_EQ(text(stored[0][8]), "2025-03-14T09:30:01.250+00:00");
    EXPECT_EQ(text(stored[0][9]), "2025-03-14T09:40:00+00:00");
    EXPECT_EQ(text(stored[1][5]), "sshd");
    EXPECT_EQ(integer(stored[1][7]), 4000);
}

TEST_F(CaptureOps, ConnectionBatchIsOneTransaction) {
    // The third row is refused: the two before it must not stay behind.
    t.exec("CREATE TRIGGER refuse BEFORE INSERT ON connections WHEN NEW.process_name = 'bad' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The refused row comes last, so a and b are already inserted when the trigger fires.
    // RAISE(ABORT) undoes only the failing statement and keeps the transaction open, so the batch
    // itself has to roll back the other two.
    std::vector<models::ConnectionRow> rows{connection("a", 1, 1), connection("b", 1, 1), connection("bad", 1, 1)};
    auto st = t.run(insert_connection_batch(*t.db, rows));
    ASSERT_FALSE(st);
    // The trigger's own message must reach the caller, which shows that the batch failed for the
    // intended reason.
    EXPECT_NE(st.error().message().find("refused"), std::string::npos);
    EXPECT_TRUE(t.rows("SELECT id FROM connections").empty());

    // The connection is usable afterwards: no transaction was left open.
    ASSERT_TRUE(t.run(insert_connection_batch(*t.db, {connection("a", 1, 1)})));
    EXPECT_EQ(t.rows("SELECT id FROM connections").size(), 1u);
}

TEST_F(CaptureOps, PurgeDeletesRowsStartedBeforeTheCutoff) {
    // One row starts before the cutoff used below, one exactly on it and one after it.
    std::vector<models::ConnectionRow> rows{connection("old", 1, 0, "2025-01-01T00:00:00+00:00"),
                                             connection("edge", 1, 0, "2025-02-01T00:00:00+00:00"),
                                             connection("new", 1, 0, "2025-03-01T00:00:00+00:00")};
    ASSERT_TRUE(t.run(insert_connection_batch(*t.db, rows)));
    auto purged = t.run(purge_connections_before(*t.db, "2025-02-01T00:00:00+00:00"));
    ASSERT_TRUE(purged);
    // The comparison is strict: the row that starts exactly at the cutoff stays, so only old is
    // deleted.
    EXPECT_EQ(*purged, 1u);
    const auto left = t.rows("SELECT process_name FROM connections ORDER BY id");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(text(left[0][0]), "edge");

    // This cutoff moves with the current time, unlike the fixed one above, so it also takes the
    // edge and new rows.
    purged = t.run(purge_old_connections(*t.db, 30));
    ASSERT_TRUE(purged);
    EXPECT_EQ(*purged, 2u) << "both rows are far older than 30 days";
}

TEST_F(CaptureOps, ConnectionStoreReadsItsSwitch) {
    // The same store object is asked before and after the change, so it must look the switch up on
    // each call and not keep the value from its construction. The first answer also shows that
    // storage is on by default.
    capture::DatabaseConnectionStore store(t.db);
    EXPECT_TRUE(t.run(store.store_connections()));
    ASSERT_TRUE(t.run(testing::set_switch(*t.db, &models::StorageConfig::store_connections, false)));
    EXPECT_FALSE(t.run(store.store_connections()));
}

// The same two rows and expectations as the test of this name in app_stats_ops_test.cpp, here on
// this fixture; a change to the merge rule touches both.
TEST_F(CaptureOps, AppStatsUpsertAddsCountersAndKeepsTheFirstIdentity) {
    models::AppStatsRow first{"curl", "/usr/bin/curl", 100, 1000, 10, 3, 1, 2, 0.5, "2025-03-14T09:30:01+00:00",
                               "2025-03-14T09:30:05+00:00"};
    models::AppStatsRow later{"curl", "/opt/curl", 200, 500, 5, 2, 1, 4, 0.25, "2025-03-14T10:00:00+00:00",
                               "2025-03-14T10:00:09+00:00"};
    ASSERT_TRUE(t.run(upsert_app_stats(*t.db, first)));
    ASSERT_TRUE(t.run(upsert_app_stats(*t.db, later)));

    const auto rows = t.rows(
        "SELECT exe_path, pid, bytes_sent, bytes_recv, packets_sent, packets_recv, unique_dests, entropy_avg, "
        "first_seen, last_seen FROM app_stats WHERE process_name = 'curl'");
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_EQ(text(r[0]), "/usr/bin/curl");
    EXPECT_EQ(integer(r[1]), 100);
    EXPECT_EQ(integer(r[2]), 1500);
    EXPECT_EQ(integer(r[3]), 15);
    EXPECT_EQ(integer(r[4]), 5);
    EXPECT_EQ(integer(r[5]), 2);
    EXPECT_EQ(integer(r[6]), 4) << "replaced, not added";
    ASSERT_TRUE(r[7].as_real());
    EXPECT_EQ(*r[7].as_real(), 0.25);
    EXPECT_EQ(text(r[8]), "2025-03-14T09:30:01+00:00");
    EXPECT_EQ(text(r[9]), "2025-03-14T10:00:09+00:00");
}

}  // namespace
}  // namespace corvantide::db
