/*
 * Checks that compaction turns connections older than a given number of hours into summary rows
 * and deletes the originals, as one step that happens wholly or not at all. The tests insert rows
 * with chosen ages, call compact_connections and compare the deleted count with both tables. One
 * test makes each write fail through a trigger, and another lets a second SQLite connection insert
 * while compaction runs. The rule behind all of them is that a connection is either still stored
 * or counted in a summary.
 */
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/time_text.hpp"
#include "db/compaction_ops.hpp"
#include "db_test_util.hpp"

namespace corvantide::db {
namespace {

using testing::integer;
using testing::text;

class CompactionOps : public testing::SchemaTest {
protected:
    void connection(const std::string& dst, const char* process, const std::string& started, const char* ended,
                    std::int64_t sent, std::int64_t recv, const char* protocol = "TCP") {
        // A null process or ended has to become an SQL NULL, which is why these two are wrapped in
        // a Value by hand while the others are passed directly.
        auto st = t.run(t.db->pool->execute(
            "INSERT INTO connections (src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, "
            "bytes_recv, started_at, ended_at) VALUES ('10.0.0.1', ?, 40000, 443, ?, ?, ?, ?, ?, ?)",
            Params{dst, protocol, process ? Value(process) : Value(nullptr), sent, recv, started,
                   ended ? Value(ended) : Value(nullptr)}));
        ASSERT_TRUE(st) << st.error().message();
    }

    static std::string hours_ago(int h) {
        // The cast gives the time point nanosecond precision whatever the clock's own tick is. The
        // result has the written form the database uses, so it can stand as started_at.
        return core::rfc3339_db(
            std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
            std::chrono::hours(h));
    }
};

TEST_F(CompactionOps, CompactionFoldsOldRowsByDestinationProcessAndProtocol) {
    // Each time is computed once and kept, because the summary is later compared with the exact
    // text; a second call would give a different instant.
    const std::string old1 = hours_ago(50), old2 = hours_ago(40), old3 = hours_ago(30);
    connection("198.18.0.9", "app", old1, nullptr, 10, 1);
    connection("198.18.0.9", "app", old2, old3.c_str(), 20, 2);
    connection("198.18.0.9", "app", old3, nullptr, 30, 3);
    connection("198.18.0.9", nullptr, old1, nullptr, 5, 5);
    connection("198.18.0.9", "app", old1, nullptr, 7, 7, "UDP");
    connection("198.18.0.9", "app", hours_ago(1), nullptr, 99, 99);

    auto deleted = t.run(compact_connections(*t.db, 24));
    ASSERT_TRUE(deleted) << deleted.error().message();
    // Five of the six rows are older than 24 hours; the one from an hour ago stays in connections.
    EXPECT_EQ(*deleted, 5u);
    auto r = t.rows(
        "SELECT dst_ip, process_name, protocol, conn_count, bytes_sent, bytes_recv, first_seen, last_seen, "
        "summarized_at FROM connection_summary ORDER BY process_name, protocol");
    // The groups come sorted as empty process, app with TCP, then app with UDP, so the indexes
    // below are fixed.
    ASSERT_EQ(r.size(), 3u);
    // The NULL process forms its own group and is written as the empty text.
    EXPECT_EQ(text(r[0][1]), "");
    EXPECT_EQ(integer(r[0][3]), 1);
    EXPECT_EQ(text(r[1][1]), "app");
    EXPECT_EQ(text(r[1][2]), "TCP");
    // The three TCP rows of app fold into one: 10 + 20 + 30 = 60 bytes sent and 1 + 2 + 3 = 6
    // received, seen first at the earliest start.
    EXPECT_EQ(integer(r[1][3]), 3);
    EXPECT_EQ(integer(r[1][4]), 60);
    EXPECT_EQ(integer(r[1][5]), 6);
    EXPECT_EQ(text(r[1][6]), old1);
    EXPECT_EQ(text(r[1][7]), old3);  // an open connection's start counts as its end
    EXPECT_FALSE(text(r[1][8]).empty());
    EXPECT_EQ(text(r[2][2]), "UDP");
    EXPECT_EQ(count("connections"), 1);

    // Nothing left to fold: no new summary.
    auto again = t.run(compact_connections(*t.db, 24));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(count("connection_summary"), 3);
}

TEST_F(CompactionOps, CompactionThatFailsChangesNothing) {
    connection("198.18.0.9", "app", hours_ago(30), nullptr, 1, 1);
    // Each trigger blocks one of the two writes. Whichever of them compaction does first, one of
    // the cases fails after the other write has been made and must undo it.
    for (const char* failing :
         {"CREATE TRIGGER no_delete BEFORE DELETE ON connections BEGIN SELECT RAISE(ABORT, 'no'); END",
          "CREATE TRIGGER no_summary BEFORE INSERT ON connection_summary BEGIN SELECT RAISE(ABORT, 'no'); END"}) {
        SCOPED_TRACE(failing);
        t.exec(failing);
        auto deleted = t.run(compact_connections(*t.db, 24));
        EXPECT_FALSE(deleted);
        EXPECT_EQ(count("connection_summary"), 0);
        EXPECT_EQ(count("connections"), 1);
        // Only one trigger exists in each round, hence IF EXISTS. A trigger left behind would also
        // block the final compaction.
        t.exec("DROP TRIGGER IF EXISTS no_delete; DROP TRIGGER IF EXISTS no_summary");
    }
    // The connection is usable again afterwards: no transaction was left open.
    auto deleted = t.run(compact_connections(*t.db, 24));
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(*deleted, 1u);
}

// Old rows written by another connection while compactions run: every row ends up either still in
// `connections` or counted in a summary, never deleted unsummarised.
TEST_F(CompactionOps, RowsInsertedDuringCompactionAreNeverLostUnsummarised) {
    std::atomic<bool> done{false};
    std::atomic<int> inserted{0};
    std::thread writer([&] {
        // The writer opens its own handle on the same file, so it competes for SQLite's lock; the
        // busy timeout makes it wait up to ten seconds for it.
        sqlite3* c = nullptr;
        ASSERT_EQ(sqlite3_open(t.path.c_str(), &c), SQLITE_OK);
        sqlite3_busy_timeout(c, 10000);
        const std::string old = hours_ago(30);
        // Inserts that keep failing end at the deadline instead of spinning.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The writer goes on until compaction is done and at least 200 rows are in, but stops at
        // 2000 rows or at the deadline.
        while ((!done.load() || inserted.load() < 200) && std::chrono::steady_clock::now() < deadline) {
            const std::string sql =
                "INSERT INTO connections (src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, "
                "bytes_recv, started_at) VALUES ('10.0.0.1', '198.18.0.9', 1, 2, 'TCP', 'app', 1, 1, '" +
                old + "')";
            if (sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) ++inserted;
            if (inserted.load() >= 2000) break;
        }
        sqlite3_close(c);
    });
    std::uint64_t deleted = 0;
    for (int i = 0; i < 50; ++i) {
        auto d = t.run(compact_connections(*t.db, 24));
        ASSERT_TRUE(d) << d.error().message();
        deleted += *d;
    }
    // Must be set before the join, or the writer would carry on to its row limit or deadline.
    done = true;
    writer.join();
    ASSERT_GE(inserted.load(), 200) << "the writer could not insert while compactions ran";
    const std::int64_t summarised = integer(
        t.rows("SELECT COALESCE(SUM(conn_count), 0) FROM connection_summary")[0][0]);
    // Each deleted row is counted once in a summary. With 500 inserted and 300 folded, for
    // example, 200 must remain in connections for the next check to hold.
    EXPECT_EQ(summarised, static_cast<std::int64_t>(deleted));
    EXPECT_EQ(summarised + count("connections"), inserted.load());
}

}  // namespace
}  // namespace corvantide::db
