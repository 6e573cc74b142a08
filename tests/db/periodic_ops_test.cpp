/*
 * Tests the process command insert, the threat address upsert and the compaction of old
 * connections on a real database file. Compaction tests seed rows with start times counted back
 * from now, run the compaction with a 24 hour limit, then compare what it deleted with what
 * connection_summary counts. One of them also writes through a second raw SQLite connection on
 * another thread, to check that the two tables still add up under concurrent inserts.
 */
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/time_text.hpp"
#include "db/compaction_ops.hpp"
#include "db/process_command_ops.hpp"
#include "db/threat_ip_ops.hpp"
#include "db_test_util.hpp"
#include "switch_util.hpp"

namespace corvantide::db::testing {
namespace {

// GoogleTest builds a new fixture for each test, so rows, switches and triggers set by one test do
// not reach the next.
class PeriodicOps : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(db.run(db.db->init_schema())); }

    // Adds one row to `connections`. A null `process` or `ended` is stored as SQL NULL, and a NULL
    // end means the connection is still open. A failed insert ends only this helper, not the
    // calling test, because ASSERT returns from the function it stands in.
    void connection(const std::string& dst, const char* process, const std::string& started,
                    const char* ended, std::int64_t sent, std::int64_t recv, const char* protocol = "TCP") {
        auto st = db.run(db.db->pool->execute(
            "INSERT INTO connections (src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, "
            "bytes_recv, started_at, ended_at) VALUES ('10.0.0.1', ?, 40000, 443, ?, ?, ?, ?, ?, ?)",
            Params{dst, protocol, process ? Value(process) : Value(nullptr), sent, recv, started,
                   ended ? Value(ended) : Value(nullptr)}));
        ASSERT_TRUE(st) << st.error().message();
    }
    // The table name is joined into the SQL because SQLite cannot bind identifiers, so pass only
    // fixed names.
    std::int64_t count(const std::string& table) {
        return integer(rows("SELECT COUNT(*) FROM " + table)[0][0]);
    }
    std::vector<Row> rows(const std::string& sql) { return db.rows(sql); }

    // Reads the clock on each call, so two calls with the same `h` give different text. Keep the
    // result in a variable when it is compared later.
    static std::string hours_ago(int h) {
        return core::rfc3339_db(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
                                std::chrono::hours(h));
    }

    TestDb db;
};

TEST_F(PeriodicOps, ProcessCommandRowHasItsNineColumns) {
    // The last three bytes of the command line are U+FFFD in UTF-8, and the flags hold accented
    // letters; both must come back unchanged. The username is left empty to check that it becomes
    // NULL.
    models::ProcessCommand c{42, 7, "sh", "/tmp/x/sh", "sh -c \"wget\" \xEF\xBF\xBD", "/tmp", std::nullopt,
                             {"Téléchargement depuis le web", "Exécution depuis répertoire suspect"}};
    auto written = db.run(insert_process_command(*db.db, c));
    // The outer check is for a database error, the inner bool tells whether a row was written.
    ASSERT_TRUE(written && *written);
    models::ProcessCommand bare;
    bare.pid = 1;
    bare.process_name = "init";
    ASSERT_TRUE(*db.run(insert_process_command(*db.db, bare)));

    // Reads the nine columns the insert fills plus linked_alert_id, which must stay NULL.
    auto r = rows("SELECT pid, parent_pid, process_name, exe_path, command_line, working_dir, username, "
                  "suspicious_flags, captured_at, linked_alert_id FROM process_commands ORDER BY id");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(integer(r[0][0]), 42);
    EXPECT_EQ(integer(r[0][1]), 7);
    EXPECT_EQ(text(r[0][2]), "sh");
    EXPECT_EQ(text(r[0][3]), "/tmp/x/sh");
    EXPECT_EQ(text(r[0][4]), "sh -c \"wget\" \xEF\xBF\xBD");
    EXPECT_EQ(text(r[0][5]), "/tmp");
    EXPECT_TRUE(r[0][6].is_null());
    EXPECT_EQ(text(r[0][7]), R"(["Téléchargement depuis le web","Exécution depuis répertoire suspect"])");
    const std::string at = text(r[0][8]);
    // The capture time is not supplied by the test, so only its form is checked: UTC offset and
    // parseable.
    EXPECT_TRUE(at.ends_with("+00:00")) << at;
    EXPECT_TRUE(core::parse_rfc3339(at)) << at;
    EXPECT_TRUE(r[0][9].is_null());
    EXPECT_TRUE(r[1][1].is_null());
    EXPECT_TRUE(r[1][5].is_null());
    // No flags are stored as an empty JSON array, not as NULL.
    EXPECT_EQ(text(r[1][7]), "[]");

    ASSERT_TRUE(db.run(set_switch(*db.db, &models::StorageConfig::store_commands, false)));
    auto skipped = db.run(insert_process_command(*db.db, c));
    ASSERT_TRUE(skipped);
    // With the switch off the call succeeds but answers false, which keeps a skipped write apart
    // from a failed one.
    EXPECT_FALSE(*skipped);
    EXPECT_EQ(count("process_commands"), 2);
}

TEST_F(PeriodicOps, ThreatIpUpsertKeepsTheRowAndOverwritesItsColumns) {
    ASSERT_TRUE(db.run(upsert_threat_ip(*db.db, {"203.0.113.0/24", "XX", "high", "feed-a", "botnet"})));
    // Backdates last_seen so that the second upsert's refresh shows even when both run within the
    // same second.
    db.exec("UPDATE threat_ips SET last_seen = '2000-01-01 00:00:00'");
    ASSERT_TRUE(db.run(upsert_threat_ip(*db.db, {"203.0.113.0/24", "FR", "low", "feed-b", "scanner"})));
    auto r = rows("SELECT id, ip, country_code, severity, source, category, last_seen FROM threat_ips");
    ASSERT_EQ(r.size(), 1u);
    // One row with id 1 still in place shows that the second upsert updated the existing row for
    // this address.
    EXPECT_EQ(integer(r[0][0]), 1);
    EXPECT_EQ(text(r[0][1]), "203.0.113.0/24");
    EXPECT_EQ(text(r[0][2]), "FR");
    EXPECT_EQ(text(r[0][3]), "low");
    EXPECT_EQ(text(r[0][4]), "feed-b");
    EXPECT_EQ(text(r[0][5]), "scanner");
    EXPECT_NE(text(r[0][6]), "2000-01-01 00:00:00");

    ASSERT_TRUE(db.run(set_switch(*db.db, &models::StorageConfig::store_threat_intel, false)));
    ASSERT_TRUE(db.run(upsert_threat_ip(*db.db, {"198.51.100.1", "XX", "high", "f", "botnet"})));
    // The switched-off upsert reports success too, so the unchanged count is the only sign that
    // nothing was stored.
    EXPECT_EQ(count("threat_ips"), 1);
}

TEST_F(PeriodicOps, CompactionFoldsOldRowsByDestinationProcessAndProtocol) {
    const std::string old1 = hours_ago(50), old2 = hours_ago(40), old3 = hours_ago(30);
    // Five rows are older than 24 hours and form three groups: app over TCP (three rows), no
    // process over TCP, and app over UDP. The sixth, one hour old, must survive.
    connection("198.18.0.9", "app", old1, nullptr, 10, 1);
    connection("198.18.0.9", "app", old2, old3.c_str(), 20, 2);
    connection("198.18.0.9", "app", old3, nullptr, 30, 3);
    connection("198.18.0.9", nullptr, old1, nullptr, 5, 5);
    connection("198.18.0.9", "app", old1, nullptr, 7, 7, "UDP");
    connection("198.18.0.9", "app", hours_ago(1), nullptr, 99, 99);

    auto deleted = db.run(compact_connections(*db.db, 24));
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(*deleted, 5u);
    auto r = rows("SELECT dst_ip, process_name, protocol, conn_count, bytes_sent, bytes_recv, first_seen, last_seen, "
                  "summarized_at FROM connection_summary ORDER BY process_name, protocol");
    // Sorting by process name and then protocol fixes the order: empty name, app/TCP, app/UDP.
    ASSERT_EQ(r.size(), 3u);
    // The NULL process forms its own group and is written as the empty text.
    EXPECT_EQ(text(r[0][1]), "");
    EXPECT_EQ(integer(r[0][3]), 1);
    EXPECT_EQ(text(r[1][1]), "app");
    EXPECT_EQ(text(r[1][2]), "TCP");
    EXPECT_EQ(integer(r[1][3]), 3);
    // The app/TCP group adds up 10 + 20 + 30 sent and 1 + 2 + 3 received.
    EXPECT_EQ(integer(r[1][4]), 60);
    EXPECT_EQ(integer(r[1][5]), 6);
    EXPECT_EQ(text(r[1][6]), old1);
    EXPECT_EQ(text(r[1][7]), old3);  // an open connection's start counts as its end
    EXPECT_FALSE(text(r[1][8]).empty());
    EXPECT_EQ(text(r[2][2]), "UDP");
    EXPECT_EQ(count("connections"), 1);

    // Nothing left to fold: no new summary.
    auto again = db.run(compact_connections(*db.db, 24));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(count("connection_summary"), 3);
}

TEST_F(PeriodicOps, CompactionThatFailsChangesNothing) {
    connection("198.18.0.9", "app", hours_ago(30), nullptr, 1, 1);
    // Each trigger breaks one half of the compaction, the delete or the summary insert. Both
    // tables must look untouched either way, so the two writes have to succeed or roll back
    // together.
    for (const char* failing : {"CREATE TRIGGER no_delete BEFORE DELETE ON connections BEGIN SELECT RAISE(ABORT, 'no'); END",
                                "CREATE TRIGGER no_summary BEFORE INSERT ON connection_summary BEGIN SELECT RAISE(ABORT, 'no'); END"}) {
        SCOPED_TRACE(failing);
        db.exec(failing);
        auto deleted = db.run(compact_connections(*db.db, 24));
        EXPECT_FALSE(deleted);
        EXPECT_EQ(count("connection_summary"), 0);
        EXPECT_EQ(count("connections"), 1);
        // Clears whichever trigger this round created, so that the next round meets only its own
        // failure.
        db.exec("DROP TRIGGER IF EXISTS no_delete; DROP TRIGGER IF EXISTS no_summary");
    }
    // The connection is usable again afterwards: no transaction was left open.
    auto deleted = db.run(compact_connections(*db.db, 24));
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(*deleted, 1u);
}

// Old rows written by another connection while compactions run: every row ends up either still in
// `connections` or counted in a summary, never deleted unsummarised.
TEST_F(PeriodicOps, RowsInsertedDuringCompactionAreNeverLostUnsummarised) {
    std::atomic<bool> done{false};
    std::atomic<int> inserted{0};
    std::thread writer([&] {
        sqlite3* c = nullptr;
        ASSERT_EQ(sqlite3_open(db.path.c_str(), &c), SQLITE_OK);
        // Lets the writer wait up to ten seconds for the write lock while a compaction holds it,
        // instead of failing at once with SQLITE_BUSY.
        sqlite3_busy_timeout(c, 10000);
        const std::string old = hours_ago(30);
        // Inserts that keep failing end at the deadline instead of spinning.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Goes on until the compactions are done and at least 200 rows are in, so a writer that
        // starts late still gives the test enough data. The cap of 2000 below bounds the table's
        // growth.
        while ((!done.load() || inserted.load() < 200) && std::chrono::steady_clock::now() < deadline) {
            const std::string sql =
                "INSERT INTO connections (src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, "
                "bytes_recv, started_at) VALUES ('10.0.0.1', '198.18.0.9', 1, 2, 'TCP', 'app', 1, 1, '" + old + "')";
            // Counts only inserts that SQLite accepted, since the final sum is compared with this
            // number.
            if (sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) ++inserted;
            if (inserted.load() >= 2000) break;
        }
        sqlite3_close(c);
    });
    std::uint64_t deleted = 0;
    for (int i = 0; i < 50; ++i) {
        auto d = db.run(compact_connections(*db.db, 24));
        ASSERT_TRUE(d) << d.error().message();
        deleted += *d;
    }
    done = true;
    // Joining first makes `inserted` final and the tables still before they are counted.
    writer.join();
    ASSERT_GE(inserted.load(), 200) << "the writer could not insert while compactions ran";
    const std::int64_t summarised = integer(rows("SELECT COALESCE(SUM(conn_count), 0) FROM connection_summary")[0][0]);
    // Two balances must hold: each deleted row is in a summary, and summaries plus remaining rows
    // equal the inserts. With 500 inserted and 420 deleted, the summaries must count 420 and the
    // table 80.
    EXPECT_EQ(summarised, static_cast<std::int64_t>(deleted));
    EXPECT_EQ(summarised + count("connections"), inserted.load());
}

}  // namespace
}  // namespace corvantide::db::testing
