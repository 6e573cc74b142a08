/*
 * Tests the connection pool and the single connection beneath it on real database files. Callers
 * are coroutines on an io_context or a thread pool; their jobs run on the pool's worker, and the
 * callers resume on their own executor. Tests that need a queue first park the worker in a
 * Blocker, so their steps have a fixed order: poll, wait until the job is entered, add callers,
 * release. The Connection tests near the end call the connection directly, without a pool or
 * coroutines.
 */
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "db_test_util.hpp"

namespace corvantide::db {
namespace {

namespace asio = boost::asio;
using testing::integer;
using testing::TestDb;
using testing::text;

PoolOptions options_for(const std::filesystem::path& file) {
    PoolOptions o;
    o.connection.path = file.string();
    o.pragmas = {{"journal_mode", "WAL"}, {"foreign_keys", "ON"}};
    return o;
}

// Holds the pool's worker inside a job until released, so that later callers queue up.
struct Blocker {
    // `entered` is fulfilled by the job on the worker thread, `release` by the test. Each promise
    // can be set only once, so a Blocker serves for a single hold.
    std::promise<void> entered;
    std::promise<void> release;

    // Only schedules the coroutine: the job reaches the pool once `io` is polled, and waiting on
    // `entered` before that would block forever. The coroutine keeps `this`, so the Blocker must
    // stay in place until its job ends.
    explicit Blocker(ConnectionPool& pool, asio::io_context& io) {
        // A shared future can be copied, which the coroutine and the job need because both capture
        // it by value.
        auto released = release.get_future().share();
        asio::co_spawn(
            io,
            [&pool, this, released]() -> asio::awaitable<void> {
                auto job = [this, released](Connection&) -> core::Status {
                    entered.set_value();
                    released.wait();
                    return {};
                };
                (void)co_await pool.run(std::move(job));
            },
            asio::detached);
    }
};

TEST(ConnectionPool, CallersAreServedInArrivalOrder) {
    test::TempDir dir;
    ConnectionPool pool(options_for(dir.path() / "a.db"));
    asio::io_context io;
    Blocker blocker(pool, io);
    // Runs the coroutine up to its wait on the pool, which submits the job. The wait below then
    // confirms that the worker is occupied, so the callers that follow have to queue.
    io.poll();
    blocker.entered.get_future().wait();

    std::vector<int> ran;  // written by the worker only, read after it finished
    std::vector<int> resumed;
    for (int i = 0; i < 20; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                auto job = [&ran, i](Connection&) -> core::Result<int> {
                    ran.push_back(i);
                    return i;
                };
                auto r = co_await pool.run(std::move(job));
                // The caller resumes on its own executor, not on the worker thread.
                EXPECT_TRUE(io.get_executor().running_in_this_thread());
                // Runs on the thread that drives `io`, so the vector needs no lock. A failed call
                // would be recorded as -1.
                resumed.push_back(r ? *r : -1);
            },
            asio::detached);
        io.poll();  // each caller asks before the next one
    }
    // Must come before io.run(), which returns only after the callers have resumed and would
    // otherwise be waiting on a parked worker.
    blocker.release.set_value();
    io.run();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    // The order in which jobs ran is compared in full; for the callers only the number that
    // resumed is checked.
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(resumed.size(), 20u);
}

TEST(ConnectionPool, CallerWaitingPastTheAcquireTimeOutGetsThePoolError) {
    test::TempDir dir;
    auto o = options_for(dir.path() / "a.db");
    // Short enough to keep the test quick. The worker stays parked for the whole wait, so the
    // time-out is the only way the second caller can get its answer.
    o.acquire_timeout = std::chrono::milliseconds(50);
    ConnectionPool pool(o);
    asio::io_context io;
    Blocker blocker(pool, io);
    io.poll();
    blocker.entered.get_future().wait();

    // Atomic because the job, if it ran, would set it on the worker thread while the test thread
    // reads it.
    std::atomic<bool> ran_late{false};
    // Empty until the caller resumes, which separates a caller that never came back from one that
    // got an error.
    std::optional<core::Status> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto job = [&](Connection&) -> core::Status {
                ran_late = true;
                return {};
            };
            outcome = co_await pool.run(std::move(job));
            blocker.release.set_value();  // only now does the first job end
        },
        asio::detached);
    // Returns only when both coroutines have ended: the second one's time-out releases the first.
    io.run();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().message(), kPoolTimedOut);
    // The timed-out caller's work never runs later either.
    auto after = testing::await_on(io, pool.fetch_optional("SELECT 1"));
    EXPECT_TRUE(after);
    // The SELECT was queued after the abandoned job on the same worker, so its answer shows that
    // the job was dropped and not just delayed.
    EXPECT_FALSE(ran_late);
}

TEST(ConnectionPool, DriverErrorsComeBackWithSqliteText) {
    TestDb t;
    struct Case {
        std::string sql;
        std::string message;
    };
    // The expected texts are SQLite's own messages with nothing added. In the third batch the
    // first two statements succeed and the second INSERT breaks the primary key, so an error in a
    // later statement must surface as well.
    const std::vector<Case> cases{
        {"SELECT * FROM nope", "no such table: nope"},
        {"SELEC 1", "near \"SELEC\": syntax error"},
        {"CREATE TABLE k (a PRIMARY KEY); INSERT INTO k VALUES (1); INSERT INTO k VALUES (1)",
         "UNIQUE constraint failed: k.a"},
    };
    for (const auto& c : cases) {
        auto st = t.run(t.db->pool->execute_batch(c.sql));
        ASSERT_FALSE(st) << c.sql;
        EXPECT_EQ(st.error().message(), c.message) << c.sql;
    }
    // A bound count that does not match the placeholders is refused before running.
    auto wrong = t.run(t.db->pool->execute("SELECT ?", {}));
    // The statement has one placeholder and no value was passed; SQLite by itself would read the
    // unbound parameter as NULL.
    EXPECT_FALSE(wrong);
}

TEST(ConnectionPool, BoundTextIsStoredExactlyAndNeverChangesTheStatement) {
    TestDb t;
    t.exec("CREATE TABLE notes (body TEXT)");
    // Holds a closing quote, a second statement, a comment marker, control characters and a
    // two-byte UTF-8 letter. Pasted into the SQL instead of bound, it would end the literal early.
    const std::string evil = "x'); DROP TABLE notes; -- \"quoted\" ;\n\t\xC3\xA9";
    auto put = t.run(t.db->pool->execute("INSERT INTO notes (body) VALUES (?)", {Value(evil)}));
    ASSERT_TRUE(put);
    // The result of execute is the number of rows changed.
    EXPECT_EQ(*put, 1u);
    auto rows = t.rows("SELECT body FROM notes");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(text(rows[0][0]), evil);
}

TEST(ConnectionPool, EveryNewConnectionRunsEveryPragma) {
    DatabaseOptions o;
    o.idle_timeout = std::chrono::milliseconds(0);  // each caller finds the connection too idle to reuse
    TestDb t(o);
    const char* sql =
        "SELECT (SELECT journal_mode FROM pragma_journal_mode), (SELECT foreign_keys FROM pragma_foreign_keys), "
        "(SELECT synchronous FROM pragma_synchronous), (SELECT timeout FROM pragma_busy_timeout), "
        "(SELECT cache_size FROM pragma_cache_size), (SELECT journal_size_limit FROM pragma_journal_size_limit)";
    for (int round = 0; round < 2; ++round) {
        auto row = t.run(t.db->pool->fetch_optional(sql));
        ASSERT_TRUE(row && *row);
        const Row& r = **row;
        EXPECT_EQ(text(r[0]), "wal");
        EXPECT_EQ(integer(r[1]), 1);
        EXPECT_EQ(integer(r[2]), 1);  // NORMAL
        EXPECT_EQ(integer(r[3]), 5000);
        // A negative cache_size is in KiB, so this is 64,000 KiB; the journal limit below is in
        // bytes, 64 * 1024 * 1024.
        EXPECT_EQ(integer(r[4]), -64000);
        EXPECT_EQ(integer(r[5]), 67108864);
    }
    // The open, then one fresh connection per caller.
    EXPECT_EQ(t.db->pool->stats().connections_opened, 3u);
}

TEST(ConnectionPool, ConnectionOlderThanItsLifetimeIsReplaced) {
    test::TempDir dir;
    auto o = options_for(dir.path() / "a.db");
    // With a lifetime of zero each call finds the connection expired: three calls, three opens.
    // The second pool keeps the default lifetime and serves its three calls on one connection.
    o.max_lifetime = std::chrono::milliseconds(0);
    ConnectionPool pool(o);
    asio::io_context io;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::await_on(io, pool.fetch_optional("SELECT 1")));
    EXPECT_EQ(pool.stats().connections_opened, 3u);

    auto steady = options_for(dir.path() / "b.db");
    ConnectionPool kept(steady);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::await_on(io, kept.fetch_optional("SELECT 1")));
    EXPECT_EQ(kept.stats().connections_opened, 1u);
    EXPECT_TRUE(kept.stats().open);
}

TEST(ConnectionPool, FileThatCannotBeOpenedFailsTheOpen) {
    test::TempDir dir;
    std::filesystem::create_directory(dir.path() /
                                      "corvantide.db");  // root can write anywhere; a directory still fails
    asio::io_context io;
    auto opened = testing::await_on(io,
                                    Database::open((dir.path() / "corvantide.db").string(), testing::default_storage(),
                                                   platform::make_user_data_protection(dir.path() / "keys")));
    // The failure comes from Database::open itself, so a caller need not run a query to learn that
    // the file is unusable.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "unable to open database file");
}

TEST(ConnectionPool, ClosedPoolRefusesWork) {
    test::TempDir dir;
    ConnectionPool pool(options_for(dir.path() / "a.db"));
    pool.close();
    asio::io_context io;
    auto r = testing::await_on(io, pool.fetch_optional("SELECT 1"));
    // Work handed to a closed pool is answered with an error, so the caller neither hangs nor
    // reopens the file.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kPoolClosed);
}

TEST(ConnectionPool, ManyTasksOnManyThreadsShareTheOneConnection) {
    TestDb t;
    t.exec("CREATE TABLE hits (task INTEGER, n INTEGER)");
    asio::thread_pool threads(8);
    constexpr int kTasks = 16;
    constexpr int kEach = 25;
    // A coroutine may resume on any of the eight threads, so failures are counted atomically.
    std::atomic<int> failures{0};
    for (int task = 0; task < kTasks; ++task) {
        asio::co_spawn(
            threads,
            [&, task]() -> asio::awaitable<void> {
                for (int n = 0; n < kEach; ++n) {
                    Params params;  // g++ 12 cannot take a braced list inside a coroutine
                    params.emplace_back(task);
                    params.emplace_back(n);
                    // Each task awaits its insert before sending the next, so at most 16 callers
                    // wait for the connection at a time.
                    auto r = co_await t.db->pool->execute("INSERT INTO hits (task, n) VALUES (?, ?)",
                                                          std::move(params));
                    if (!r) ++failures;
                }
            },
            asio::detached);
    }
    // Waits for the coroutines to finish. They hold `t` and `failures` by reference, so nothing
    // may be read or destroyed before this.
    threads.join();
    EXPECT_EQ(failures.load(), 0);
    auto count = t.rows("SELECT COUNT(*), COUNT(DISTINCT task) FROM hits");
    ASSERT_EQ(count.size(), 1u);
    // 16 tasks with 25 inserts each give 400 rows, and the distinct count shows that every task
    // got through.
    EXPECT_EQ(integer(count[0][0]), kTasks * kEach);
    EXPECT_EQ(integer(count[0][1]), kTasks);
    EXPECT_EQ(t.db->pool->stats().connections_opened, 1u);
}

// The SQL of every statement the connection holds prepared: the cache's, once no borrow is open.
std::set<std::string> prepared_statements(sqlite3* db) {
    std::set<std::string> out;
    // Passing null asks SQLite for the first statement, and each later call for the one after it.
    // The result is a set because the order of that walk is of no interest here.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s))
        out.insert(sqlite3_sql(s));
    return out;
}

TEST(Connection, StatementCacheKeepsTheMostRecentlyUsed) {
    test::TempDir dir;
    // The last value, 2, is the capacity of the statement cache.
    auto c = Connection::open({(dir.path() / "a.db").string(), std::chrono::milliseconds(100), 2});
    ASSERT_TRUE(c);
    auto& conn = **c;
    // From most to least recent the cache goes 1, then 2 1, then 1 2, then 3 1. Repeating SELECT 1
    // is what tells this policy from first in, first out, which would have evicted SELECT 1.
    ASSERT_TRUE(conn.fetch_optional("SELECT 1"));
    ASSERT_TRUE(conn.fetch_optional("SELECT 2"));
    ASSERT_TRUE(conn.fetch_optional("SELECT 1"));  // now the most recent
    ASSERT_TRUE(conn.fetch_optional("SELECT 3"));  // evicts SELECT 2
    EXPECT_EQ(conn.cached_statements(), 2u);
    // The least recently used went, and was finalized rather than left open on the connection.
    EXPECT_EQ(prepared_statements(conn.handle()), (std::set<std::string>{"SELECT 1", "SELECT 3"}));
    auto again = conn.fetch_optional("SELECT 1");
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(integer((**again)[0]), 1);
    // Running a cached statement again returns its row and prepares no second copy.
    EXPECT_EQ(prepared_statements(conn.handle()), (std::set<std::string>{"SELECT 1", "SELECT 3"}));
}

// An INSERT ... RETURNING hands out its row at the first step and commits at a later one. The
// commit's refusal (a full disk; here a deferred foreign key, which SQLite checks at the commit) was
// lost with the statement's reset, and the write was answered as done while nothing was stored.
TEST(Connection, FetchOptionalRunsTheStatementToItsEndAndReportsItsError) {
    test::TempDir dir;
    auto c = Connection::open({(dir.path() / "a.db").string()});
    ASSERT_TRUE(c);
    auto& conn = **c;
    ASSERT_TRUE(
        conn.execute_batch("PRAGMA foreign_keys = ON;"
                           "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                           "CREATE TABLE child (id INTEGER PRIMARY KEY,"
                           " parent INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
                           "INSERT INTO parent VALUES (1);"));
    // `error` set means the call must fail with that text. Otherwise `first` is the value expected
    // in the first row, and with both empty the call must succeed without a row.
    struct Case {
        const char* name;
        const char* sql;
        std::optional<std::string> error;
        std::optional<std::int64_t> first;
    };
    // In the overflow case, -9223372036854775807 - 1 is the smallest 64-bit integer, whose
    // absolute value does not fit. The row 1 is ready before that, so stopping at the first row
    // would miss the error.
    const std::vector<Case> cases{
        {"commit refused", "INSERT INTO child (parent) VALUES (99) RETURNING id", "FOREIGN KEY constraint failed", {}},
        {"commit accepted", "INSERT INTO child (parent) VALUES (1) RETURNING id", {}, 1},
        {"a later row fails", "SELECT 1 UNION ALL SELECT abs(-9223372036854775807 - 1)", "integer overflow", {}},
        {"several rows: the first", "SELECT 5 UNION ALL SELECT 6", {}, 5},
        {"no row", "SELECT 1 WHERE 0", {}, {}},
    };
    for (const auto& k : cases) {
        auto r = conn.fetch_optional(k.sql);
        if (k.error) {
            ASSERT_FALSE(r) << k.name;
            EXPECT_EQ(r.error().message(), *k.error) << k.name;
            continue;
        }
        ASSERT_TRUE(r) << k.name << ": " << r.error().message();
        ASSERT_EQ(r->has_value(), k.first.has_value()) << k.name;
        if (k.first) {
            EXPECT_EQ(integer((**r)[0]), *k.first) << k.name;
        }
    }
    auto stored = conn.fetch_all("SELECT id, parent FROM child");
    ASSERT_TRUE(stored);
    // Of the two inserts only the accepted one, with parent 1, may have left a row.
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(integer((*stored)[0][1]), 1);
}

TEST(Connection, RowsAreReadByColumnName) {
    test::TempDir dir;
    auto c = Connection::open({(dir.path() / "a.db").string()});
    ASSERT_TRUE(c);
    // One column for each SQLite storage class: integer, text, null, real and blob.
    auto rows = (*c)->fetch_all("SELECT 1 AS n, 'a' AS s, NULL AS z, 2.5 AS f, x'0102' AS b");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const Row& r = rows->front();
    EXPECT_EQ(integer(*r.get("n")), 1);
    EXPECT_EQ(text(*r.get("s")), "a");
    EXPECT_TRUE(r.get("z")->is_null());
    EXPECT_DOUBLE_EQ(*r.get("f")->as_real(), 2.5);
    EXPECT_EQ(*r.get("b")->as_blob(), (Value::Blob{1, 2}));
    // An unknown name gives a null pointer, while a column holding NULL gives a pointer to a null
    // value, as `z` shows.
    EXPECT_EQ(r.get("missing"), nullptr);
}

}  // namespace
}  // namespace corvantide::db
