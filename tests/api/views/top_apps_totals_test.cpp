// The top-apps figures kept per window give the plain statement's rows, in its order, after every kind
// of change the store can see: the agent's inserts, a window that moved, the agent's deletes at the
// window's old end and into it, another program's writes; with ties, NULL destinations and NULL end
// times, and with byte counts that are not integers. Only the changes the totals can follow are
// followed; the others make them read every row again.

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/views_fixture.hpp"
#include "db/compaction_ops.hpp"
#include "db/connection_ops.hpp"
#include "db/pool.hpp"
#include "db/top_apps_totals.hpp"
#include "db/view_reads.hpp"

namespace corvantide::api::testing {
namespace {

// Second `s` after the start of the test's day, as the rows' times are written.
std::string at_second(int s) {
    return fmt::format("2026-03-01T{:02}:{:02}:{:02}+00:00", s / 3600, s / 60 % 60, s % 60);
}

// A row as a text that tells the storage classes apart.
std::string show(const db::Row& r) {
    std::string out;
    for (std::size_t i = 0; i < r.size(); ++i) {
        const db::Value& v = r[i];
        out += r.names()[i] + "=";
        if (v.is_null()) {
            out += "NULL";
        } else if (const auto* n = v.as_int()) {
            out += "i" + std::to_string(*n);
        } else if (const auto* d = v.as_real()) {
            out += "r" + std::to_string(*d);
        } else if (const auto* t = v.as_text()) {
            out += "t'" + *t + "'";
        } else {
            out += "blob" + std::to_string(v.as_blob()->size());
        }
        out += " ";
    }
    return out;
}

std::string show(const std::vector<db::Row>& rows) {
    std::string out;
    for (const auto& r : rows) out += show(r) + "\n";
    return out;
}

class TopAppsTotals : public ViewsTest {
protected:
    TopAppsTotals() {
        auto opened = tdb.run(db::open_read_pool(*tdb.db, 2));
        EXPECT_TRUE(opened) << opened.error().message();
        if (opened) state.readers = *opened;
        totals = std::make_shared<db::TopAppsTotals>(tdb.db);
        window = totals->window(3600);
    }

    // `n` connections, one a second from second `from` on, over processes of unequal and of equal
    // totals (the three "tie" processes move the same bytes), NULL processes, NULL destinations and
    // NULL end times, and activity times that do not follow the start times.
    void add(int from, int n) {
        exec(fmt::format(R"(
            WITH RECURSIVE k(i) AS (SELECT {from} UNION ALL SELECT i + 1 FROM k WHERE i < {to})
            INSERT INTO connections (src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent,
                                     bytes_recv, started_at, ended_at)
            SELECT '10.0.0.2', CASE i % 5 WHEN 0 THEN NULL ELSE '81.2.69.' || (i % 9) END, 40000, 443, 'TCP',
                   CASE WHEN i % 13 = 0 THEN NULL WHEN i % 4 = 0 THEN 'tie-' || char(97 + i % 3)
                        ELSE 'proc' || (i % 6) END,
                   CASE WHEN i % 4 = 0 THEN 10 ELSE i % 7 * 100 END, CASE WHEN i % 4 = 0 THEN 5 ELSE i % 3 * 50 END,
                   strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-03-01', '+' || i || ' seconds'),
                   CASE i % 4 WHEN 1 THEN NULL
                        ELSE strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-03-01', '+' || (i + (i * 37) % 200) || ' seconds') END
            FROM k;)",
                         fmt::arg("from", from), fmt::arg("to", from + n - 1)));
    }

    void foreign(const std::string& sql) {
        auto other = db::Connection::open(db::Connection::Options{.path = tdb.path.string()});
        ASSERT_TRUE(other) << other.error().message();
        auto st = (*other)->execute_batch(sql);
        ASSERT_TRUE(st) << st.error().message();
    }

    std::vector<db::Row> from_totals(const std::string& start, std::int64_t limit) {
        auto read = tdb.run(
            state.readers->run([&](db::Connection& c) { return totals->read(*window, c, start, limit); }));
        EXPECT_TRUE(read) << read.error().message();
        return read ? std::move(read->rows) : std::vector<db::Row>{};
    }

    std::vector<db::Row> from_statement(const std::string& start, std::int64_t limit) {
        auto read = tdb.run(state.readers->fetch_all(std::string(db::kTopAppsSql), db::Params{start, limit}));
        EXPECT_TRUE(read) << read.error().message();
        return read ? std::move(*read) : std::vector<db::Row>{};
    }

    // The totals' answer is the statement's, for every limit up to more than the processes.
    void expect_statement(const std::string& start, const std::string& after) {
        for (std::int64_t limit : {1, 3, 50}) {
            const auto want = from_statement(start, limit);
            EXPECT_EQ(show(from_totals(start, limit)), show(want)) << after << ", limit " << limit;
        }
    }

    std::shared_ptr<db::TopAppsTotals> totals;
    std::shared_ptr<db::TopAppsTotals::Window> window;
};

TEST_F(TopAppsTotals, FollowTheAgentsOwnChangesAndReadAgainForTheOthers) {
    add(0, 2'000);
    expect_statement(at_second(100), "the first read");
    ASSERT_EQ(totals->stats().rebuilds, 1u);

    struct Step {
        const char* what;
        std::function<void()> change;
        int start;
        bool read_again;  // every row read again rather than only those that left and came
    } steps[] = {
        {"the agent's inserts", [&] { add(2'000, 300); }, 100, false},
        {"a moved window", [] {}, 400, false},
        {"a window moved further", [] {}, 1'500, false},
        {"a moved window after inserts", [&] { add(2'300, 50); }, 1'700, false},
        {"the agent's purge at the old end",
         [&] { ASSERT_TRUE(tdb.run(db::purge_connections_before(*tdb.db, at_second(1'650)))); }, 1'700, false},
        {"the agent's compaction at the old end",
         [&] { ASSERT_TRUE(tdb.run(db::compact_connections_before(*tdb.db, at_second(1'700)))); }, 1'750, false},
        {"the agent's purge into the window",
         [&] { ASSERT_TRUE(tdb.run(db::purge_connections_before(*tdb.db, at_second(1'800)))); }, 1'760, true},
        {"the agent's compaction into the window",
         [&] { ASSERT_TRUE(tdb.run(db::compact_connections_before(*tdb.db, at_second(1'850)))); }, 1'790, true},
        {"the window, after the deletes into it", [] {}, 1'900, false},
        {"another program's update",
         [&] {
             foreign(fmt::format("UPDATE connections SET bytes_sent = bytes_sent + 7 WHERE started_at = '{}'",
                                 at_second(2'100)));
         },
         1'900, true},
        {"another program's delete at the old end",
         [&] { foreign(fmt::format("DELETE FROM connections WHERE started_at < '{}'", at_second(1'900))); }, 1'950,
         true},
        {"another program's insert below the largest id",
         [&] {
             foreign(
                 fmt::format("INSERT INTO connections (id, dst_ip, process_name, bytes_sent, bytes_recv, started_at) "
                             "VALUES (1, '81.2.69.1', 'proc2', 1000000, 0, '{}')",
                             at_second(2'200)));
         },
         1'950, true},
        {"another program's write to another table",
         [&] { foreign("INSERT INTO community_alerts (severity, received_at) VALUES ('low', 'now')"); }, 1'960, true},
        {"the agent's inserts after the other program's writes", [&] { add(2'350, 20); }, 1'960, false},
    };
    for (const auto& step : steps) {
        const auto before = totals->stats();
        step.change();
        expect_statement(at_second(step.start), step.what);
        const auto after = totals->stats();
        EXPECT_EQ(after.rebuilds > before.rebuilds, step.read_again) << step.what;
        EXPECT_EQ(after.statements, before.statements) << step.what;
    }
}

TEST_F(TopAppsTotals, AnswerWithTheStatementWhileTheWindowHoldsByteCountsOfOtherTypes) {
    add(0, 1'000);
    expect_statement(at_second(10), "the first read");
    struct Odd {
        const char* what;
        const char* sent;
        const char* received;
    } odds[] = {
        {"a real", "2.5", "1"},
        {"a text", "'many'", "1"},
        {"a NULL", "NULL", "3"},
        {"a blob", "1", "x'00'"},
        // Sums that fit, but only just: in another order of addition they might not.
        {"counts near the 64-bit bound", "4611686018427387904", "4611686018427387903"},
    };
    int second = 600;
    for (const auto& odd : odds) {
        SCOPED_TRACE(odd.what);
        exec(
            fmt::format("INSERT INTO connections (dst_ip, process_name, bytes_sent, bytes_recv, started_at) "
                        "VALUES ('81.2.69.1', 'huge', {}, {}, '{}')",
                        odd.sent, odd.received, at_second(second)));
        const auto before = totals->stats();
        expect_statement(at_second(second), "the odd row came");
        EXPECT_GT(totals->stats().statements, before.statements);
        // Once it left the window, the totals answer again.
        const auto left = totals->stats();
        expect_statement(at_second(second + 1), "the odd row left");
        EXPECT_EQ(totals->stats().statements, left.statements);
        EXPECT_EQ(totals->stats().rebuilds, 1u);
        second += 10;
    }
}

TEST_F(TopAppsTotals, DistinctDestinationsAndNewestTimesAfterRowsLeave) {
    // One process: two rows to a destination that stays and one to one that leaves, the newest activity
    // on the row that leaves first, NULL destinations and end times beside.
    exec(fmt::format(
        "INSERT INTO connections (dst_ip, process_name, bytes_sent, bytes_recv, started_at, ended_at) VALUES "
        "('81.2.69.1', 'curl', 1, 1, '{0}', '{5}'), ('81.2.69.2', 'curl', 1, 1, '{1}', NULL), "
        "('81.2.69.1', 'curl', 1, 1, '{2}', '{3}'), (NULL, 'curl', 1, 1, '{3}', NULL), "
        "('81.2.69.1', 'curl', 1, 1, '{4}', NULL)",
        at_second(10), at_second(11), at_second(12), at_second(13), at_second(14), at_second(500)));
    // Another whose newest activities are on its earliest rows, more of them than are kept: once those
    // left, the newest of the rest is not among them.
    exec(R"(WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 29)
            INSERT INTO connections (dst_ip, process_name, bytes_sent, bytes_recv, started_at, ended_at)
            SELECT '81.2.69.' || (i % 4), 'long', 1, 1,
                   strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-03-01', '+' || (20 + i) || ' seconds'),
                   CASE WHEN i < 25 THEN strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-03-01', '+' || (2000 - i) || ' seconds')
                        END FROM k;)");
    for (int start : {0, 11, 12, 13, 14, 15, 30}) expect_statement(at_second(start), fmt::format("start {}", start));
    // The last kept times leave as a row of an older activity time than some of the rest comes.
    exec(
        fmt::format("INSERT INTO connections (dst_ip, process_name, bytes_sent, bytes_recv, started_at) "
                    "VALUES ('81.2.69.9', 'long', 1, 1, '{}')",
                    at_second(60)));
    for (int start : {36, 40, 44, 45, 47, 49, 50, 61}) {
        expect_statement(at_second(start), fmt::format("start {}", start));
    }
    EXPECT_EQ(totals->stats().rebuilds, 1u);
}

TEST_F(TopAppsTotals, AWindowOfTooManyDestinationsIsLeftToTheStatement) {
    add(0, 300);
    totals = std::make_shared<db::TopAppsTotals>(tdb.db, 4, 5);
    window = totals->window(3600);
    expect_statement(at_second(10), "too many destinations");
    EXPECT_EQ(totals->stats().rebuilds, 0u);
    EXPECT_GT(totals->stats().statements, 0u);
    EXPECT_FALSE(totals->serves(*window));
}

TEST_F(TopAppsTotals, TheViewAnswersAsItsStatementDoes) {
    state.top_apps = totals;
    const auto now = std::chrono::system_clock::now();
    auto stamp = [&](int seconds_ago) {
        return core::rfc3339_db(
            std::chrono::time_point_cast<std::chrono::nanoseconds>(now - std::chrono::seconds(seconds_ago)));
    };
    auto insert = [&](const std::string& process, int seconds_ago) {
        exec(
            fmt::format("INSERT INTO connections (dst_ip, process_name, bytes_sent, bytes_recv, started_at, ended_at) "
                        "VALUES ('81.2.69.{0}', '{1}', {0}, 2, '{2}', NULL)",
                        seconds_ago % 7, process, stamp(seconds_ago)));
    };
    for (int i = 0; i < 40; ++i) insert(fmt::format("p{}", i % 4), 200 + i * 60);
    const std::string targets[] = {"/api/stats/top-apps", "/api/stats/top-apps?window_secs=3600&limit=50",
                                   "/api/stats/top-apps?window_secs=86400&limit=2"};
    auto statement_answer = [&](const std::string& target) {
        state.top_apps.reset();
        const std::string body = get(target).body;
        state.top_apps = totals;
        return body;
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& t : targets) {
            const std::string body = get(t).body;
            EXPECT_EQ(body, statement_answer(t)) << t << " round " << round;
            EXPECT_EQ(get(t).body, body) << t << " asked again";
        }
        insert("late", 100);
    }
    EXPECT_GT(totals->stats().updates + totals->stats().kept, 0u);
}

}  // namespace
}  // namespace corvantide::api::testing
