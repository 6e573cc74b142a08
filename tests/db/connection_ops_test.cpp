/*
 * Checks how connection rows are written, set aside, moved and purged, against a real database
 * with the full schema. Rows built by the fixture go in through the batch functions, and plain
 * SELECTs read the tables back, so the checks do not rest on the code under test. Triggers that
 * refuse a named process make an insert fail at a chosen row, which shows what a failed batch
 * leaves behind. Steps within a test build on the rows of earlier steps, so their order matters.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture/connection_flush_task.hpp"
#include "db/connection_ops.hpp"
#include "db_test_util.hpp"
#include "switch_util.hpp"

namespace corvantide::db {
namespace {

using testing::integer;
using testing::text;

class ConnectionOps : public testing::SchemaTest {
protected:
    // Fixes addresses, ports and end time so that a test varies just the process, byte counts and
    // start. Zero for both `sent` and `recv` gives a row that the batch writes leave out.
    static models::ConnectionRow connection(std::string process, std::int64_t sent, std::int64_t recv,
                                            std::string started = "2025-03-14T09:30:01.250+00:00") {
        return {"10.0.0.2",
                "185.220.101.4",
                50000,
                443,
                "TCP",
                std::move(process),
                sent,
                recv,
                std::move(started),
                "2025-03-14T09:40:00+00:00"};
    }
};

TEST_F(ConnectionOps, ConnectionBatchWritesEveryColumnAndSkipsSilentRows) {
    std::vector<models::ConnectionRow> rows{connection("curl", 120, 0), connection("idle", 0, 0),
                                            connection("sshd", 0, 4000)};
    ASSERT_TRUE(t.run(insert_connection_batch(*t.db, rows)));

    // Ordered by id and with the silent "idle" row gone, index 0 is "curl" and index 1 is "sshd".
    // The second index follows the column list here, so the two must change together.
    const auto stored = t.rows(
        "SELECT src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, bytes_recv, started_at, ended_at "
        "FROM connections ORDER BY id");
    ASSERT_EQ(stored.size(), 2u) << "a row without a byte either way is left out";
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

TEST_F(ConnectionOps, ConnectionBatchIsOneTransaction) {
    // The third row is refused: the two before it must not stay behind.
    t.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON connections WHEN NEW.process_name = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::vector<models::ConnectionRow> rows{connection("a", 1, 1), connection("b", 1, 1), connection("bad", 1, 1)};
    // RAISE(ABORT) by itself undoes just the statement it hits and leaves an open transaction
    // open, so rows inserted by earlier statements go away through a rollback of the batch.
    auto st = t.run(insert_connection_batch(*t.db, rows));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("refused"), std::string::npos);
    EXPECT_TRUE(t.rows("SELECT id FROM connections").empty());

    // The connection is usable afterwards: no transaction was left open.
    ASSERT_TRUE(t.run(insert_connection_batch(*t.db, {connection("a", 1, 1)})));
    EXPECT_EQ(t.rows("SELECT id FROM connections").size(), 1u);
}

TEST_F(ConnectionOps, PurgeDeletesRowsStartedBeforeTheCutoff) {
    std::vector<models::ConnectionRow> rows{connection("old", 1, 0, "2025-01-01T00:00:00+00:00"),
                                            connection("edge", 1, 0, "2025-02-01T00:00:00+00:00"),
                                            connection("new", 1, 0, "2025-03-01T00:00:00+00:00")};
    ASSERT_TRUE(t.run(insert_connection_batch(*t.db, rows)));
    // The cutoff equals the start of "edge", which stays: the comparison is strictly earlier, so
    // one row of three goes.
    auto purged = t.run(purge_connections_before(*t.db, "2025-02-01T00:00:00+00:00"));
    ASSERT_TRUE(purged);
    EXPECT_EQ(*purged, 1u);
    const auto left = t.rows("SELECT process_name FROM connections ORDER BY id");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(text(left[0][0]), "edge");

    // The age is counted from the present, so this holds while the clock is more than 30 days past
    // the start of "new", 2025-03-01.
    purged = t.run(purge_old_connections(*t.db, 30));
    ASSERT_TRUE(purged);
    EXPECT_EQ(*purged, 2u) << "both rows are far older than 30 days";
}

TEST_F(ConnectionOps, ConnectionStoreReadsItsSwitch) {
    capture::DatabaseConnectionStore store(t.db);
    EXPECT_TRUE(t.run(store.store_connections()));
    // The store was built before the switch changed and must still see the new value, so it cannot
    // answer from a copy taken at construction.
    ASSERT_TRUE(t.run(testing::set_switch(*t.db, &models::StorageConfig::store_connections, false)));
    EXPECT_FALSE(t.run(store.store_connections()));
}

// What a stop set aside reaches `connections` at the next start as it would have been written then:
// every column, oldest first, each row once, and a move that fails leaves its rows where they were.
TEST_F(ConnectionOps, SetAsideRowsMoveIntoConnectionsOldestFirstAndOnce) {
    // `rowid` gives insertion order in both tables. `{}` takes the table name, and process_name
    // stands at index 5, which `names` below depends on.
    constexpr std::string_view kRows =
        "SELECT src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, bytes_recv, started_at, "
        "ended_at FROM {} ORDER BY rowid";
    const auto rows_of = [&](std::string_view table) { return t.rows(fmt::format(kRows, table)); };
    ASSERT_TRUE(t.run(insert_connection_batch(*t.db, {connection("before", 1, 0)})));
    capture::DatabaseConnectionStore store(t.db);
    ASSERT_TRUE(
        t.run(store.set_aside_connection_batch({connection("a", 1, 0), connection("idle", 0, 0), connection("b", 0, 2),
                                                connection("c", 3, 3), connection("d", 4, 0)})));
    EXPECT_EQ(rows_of("connections").size(), 1u) << "nothing reaches connections before the move";
    ASSERT_EQ(rows_of("connections_set_aside").size(), 4u) << "a row without a byte either way is left out";

    // The limit of 3 takes a, b and c, the oldest of the four rows set aside, and leaves d.
    auto moved = t.run(move_set_aside_connections(*t.db, 3));
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 3u);
    const auto names = [&](std::string_view table) {
        std::string out;
        for (const auto& row : rows_of(table)) out += text(row[5]) + " ";
        return out;
    };
    EXPECT_EQ(names("connections"), "before a b c ");
    EXPECT_EQ(names("connections_set_aside"), "d ");
    // The moved row as the direct write stores it, column for column.
    ASSERT_TRUE(t.run(insert_connection_batch(*t.db, {connection("c", 3, 3)})));
    // Joins the fields with a bar after each. A value that is neither text nor integer adds just
    // its bar, so a lost column shows as an empty field.
    const auto line = [](const Row& row) {
        std::string out;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (const auto* v = row[i].as_text()) out += *v;
            if (const auto* v = row[i].as_int()) out += std::to_string(*v);
            out += '|';
        }
        return out;
    };
    // The rows are now before, a, b, c, c: index 3 is the moved c and index 4 the one written
    // directly.
    const auto stored = rows_of("connections");
    EXPECT_EQ(line(stored[3]), line(stored[4]));
    EXPECT_EQ(line(stored[3]),
              "10.0.0.2|185.220.101.4|50000|443|TCP|c|3|3|2025-03-14T09:30:01.250+00:00|2025-03-14T09:40:00+00:00|");
    // Takes away the direct copy of c, which has the highest id, so that the name lists below hold
    // c once.
    t.exec("DELETE FROM connections WHERE id = (SELECT MAX(id) FROM connections)");

    core::StopSignal stop;
    // Requested before the call, so the move ends with success and a count of 0 rather than an
    // error, and d stays set aside.
    stop.request();
    moved = t.run(move_all_set_aside_connections(*t.db, stop));
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 0u) << "a stop's writes go first";
    EXPECT_EQ(names("connections_set_aside"), "d ");

    // A refused move takes nothing and leaves nothing behind twice.
    ASSERT_TRUE(t.run(store.set_aside_connection_batch({connection("bad", 1, 1), connection("e", 1, 1)})));
    t.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON connections WHEN NEW.process_name = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    core::StopSignal running;
    // Set aside are now d, bad and e. One row per move lets d through before bad is refused, and e
    // stays behind bad.
    moved = t.run(move_all_set_aside_connections(*t.db, running, 1));
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().message().find("refused"), std::string::npos);
    EXPECT_EQ(names("connections"), "before a b c d ") << "the moves before the failure stay done";
    EXPECT_EQ(names("connections_set_aside"), "bad e ");
    t.exec("DROP TRIGGER refuse");
    // The same call after the failure picks up at bad and e, hence 2, and d is not written a
    // second time.
    moved = t.run(move_all_set_aside_connections(*t.db, running, 1));
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 2u);
    EXPECT_EQ(names("connections"), "before a b c d bad e ");
    EXPECT_TRUE(rows_of("connections_set_aside").empty());
}

}  // namespace
}  // namespace corvantide::db
