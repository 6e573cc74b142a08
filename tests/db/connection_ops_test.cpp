#include <string>
#include <vector>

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
    auto purged = t.run(purge_connections_before(*t.db, "2025-02-01T00:00:00+00:00"));
    ASSERT_TRUE(purged);
    EXPECT_EQ(*purged, 1u);
    const auto left = t.rows("SELECT process_name FROM connections ORDER BY id");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(text(left[0][0]), "edge");

    purged = t.run(purge_old_connections(*t.db, 30));
    ASSERT_TRUE(purged);
    EXPECT_EQ(*purged, 2u) << "both rows are far older than 30 days";
}

TEST_F(ConnectionOps, ConnectionStoreReadsItsSwitch) {
    capture::DatabaseConnectionStore store(t.db);
    EXPECT_TRUE(t.run(store.store_connections()));
    ASSERT_TRUE(t.run(testing::set_switch(*t.db, &models::StorageConfig::store_connections, false)));
    EXPECT_FALSE(t.run(store.store_connections()));
}

}  // namespace
}  // namespace corvantide::db
