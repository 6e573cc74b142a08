// The views' index-served reads answer exactly what the plain statements they replace answered (run
// here without any index, as on a database that had none), on tables large enough for the indexes to
// be used and full of ties; and the planner really takes those indexes.

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "db/view_reads.hpp"
#include "db_test_util.hpp"

namespace corvantide::db {
namespace {

using testing::SchemaTest;

// NOT INDEXED keeps SQLite from using an index on the table. ORDER BY names only last_seen, so the
// order among groups with equal times is whatever this plan yields, and the fast read has to
// reproduce that as well.
constexpr std::string_view kOldGroups =
    "SELECT process_name, dst_ip, dst_port, protocol, COUNT(*) AS conn_count, SUM(bytes_sent) AS total_sent, "
    "SUM(bytes_recv) AS total_recv, MIN(started_at) AS first_seen, MAX(COALESCE(ended_at, started_at)) AS last_seen "
    "FROM connections NOT INDEXED GROUP BY process_name, dst_ip, dst_port, protocol ORDER BY last_seen DESC LIMIT ?";
// The columns outside GROUP BY rely on a SQLite rule: with a single MAX() in the query, they come
// from a row that holds the maximum, so each source shows the details of its newest alert.
constexpr std::string_view kOldSources =
    "SELECT src_ip, country_code, severity, category FROM threat_alerts WHERE src_ip IS NOT NULL AND src_ip != '' "
    "GROUP BY src_ip ORDER BY MAX(ts) DESC LIMIT ?";
// The window is a comparison of texts, which follows time order because the stored times share one
// format and offset.
constexpr std::string_view kOldTopApps =
    "SELECT process_name, SUM(bytes_sent) AS total_sent, SUM(bytes_recv) AS total_recv, "
    "SUM(bytes_sent + bytes_recv) AS total_bytes, COUNT(*) AS conn_count, COUNT(DISTINCT dst_ip) AS unique_dests, "
    "MAX(COALESCE(ended_at, started_at)) AS last_seen FROM connections NOT INDEXED WHERE started_at >= ? "
    "GROUP BY process_name ORDER BY total_bytes DESC LIMIT ?";

// Rows as texts of their named columns, so that a difference prints readably.
std::vector<std::string> shown(const std::vector<Row>& rows, std::size_t columns) {
    // Column names are part of the text, so a renamed column counts as a difference. Texts are
    // quoted to tell 'NULL' from a real NULL, and a value that is neither integer nor text shows
    // as "?".
    std::vector<std::string> out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < columns; ++i) {
            const Value& v = row[i];
            line += row.names()[i] + "=";
            if (v.is_null())
                line += "NULL";
            else if (v.as_int())
                line += fmt::format("{}", *v.as_int());
            else if (v.as_text())
                line += "'" + *v.as_text() + "'";
            else
                line += "?";
            line += " ";
        }
        out.push_back(line);
    }
    return out;
}

// Adds to the schema fixture two generators of tie-heavy rows and helpers to run a read on a
// pooled connection and to fetch a query plan.
class ViewReads : public SchemaTest {
protected:
    // Few distinct times, so that many groups share their newest time; NULL ended_at and NULL process
    // names; more groups than the views' largest limit.
    void fill_connections(int rows) {
        // A fixed seed makes runs repeatable. The tests compare two reads of the same table, so
        // they do not depend on particular rows.
        std::mt19937 rng(7);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        std::string sql = "BEGIN;";
        for (int i = 0; i < rows; ++i) {
            const std::string process = pick(40) == 0 ? "NULL" : fmt::format("'proc{}'", pick(30));
            // Ends fall on 12 seconds of 09:01 and starts on 40 seconds of 09:00, so
            // COALESCE(ended_at, started_at) has at most 12 + 40 = 52 distinct values for
            // thousands of groups.
            const std::string ended = pick(3) == 0 ? "NULL" : fmt::format("'2026-03-01T09:01:{:02}+00:00'", pick(12));
            sql += fmt::format(
                "INSERT INTO connections (src_ip, dst_ip, src_port, dst_port, protocol, process_name, bytes_sent, "
                "bytes_recv, started_at, ended_at) VALUES ('10.0.0.2', '198.51.{}.{}', {}, {}, '{}', {}, {}, {}, "
                "'2026-03-01T09:00:{:02}+00:00', {});",
                pick(6), pick(60), 40000 + i, pick(3) == 0 ? 53 : 443, pick(2) ? "TCP" : "UDP", process, pick(5000),
                pick(9000), pick(40), ended);
        }
        t.exec(sql + "COMMIT;");
    }

    void fill_alerts(int rows) {
        std::mt19937 rng(11);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        std::string sql = "BEGIN;";
        for (int i = 0; i < rows; ++i) {
            // Kinds 0 and 1, about a tenth of the rows each, give the two values of src_ip that
            // kOldSources filters out. The others spread over up to 400 sources.
            const int kind = pick(10);
            const std::string src = kind == 0 ? "NULL" : kind == 1 ? "''" : fmt::format("'203.0.113.{}'", pick(400));
            // Category and severity carry the row number, so when several alerts of a source share
            // its newest time, the comparison shows which of them was picked.
            sql += fmt::format(
                "INSERT INTO threat_alerts (ts, src_ip, dst_ip, category, severity, country_code) VALUES "
                "('2026-03-01T09:00:{:02}+00:00', {}, '10.0.0.2', 'cat{}', 'sev{}', {});",
                pick(50), src, i, i, pick(4) == 0 ? "NULL" : "'DE'");
        }
        t.exec(sql + "COMMIT;");
    }

    template <class F>
    std::vector<Row> on_connection(F f) {
        // The callable gets a Connection from the pool. EXPECT does not leave the function, so a
        // failed read goes on with an empty result.
        auto r = t.run(t.db->pool->run(std::move(f)));
        EXPECT_TRUE(r) << r.error().message();
        return r ? std::move(*r) : std::vector<Row>{};
    }

    // Joins the detail texts of the plan, which SQLite puts in the fourth column after id, parent
    // and an unused one.
    std::string plan(std::string_view sql, Params params) {
        std::string out;
        for (const auto& row : t.rows("EXPLAIN QUERY PLAN " + std::string(sql), std::move(params))) {
            out += testing::text(row[3]) + "; ";
        }
        return out;
    }
};

TEST_F(ViewReads, NewestGroupsAreTheGroupedStatementsRows) {
    fill_connections(6000);
    // A limit of -1 means no limit in SQLite. Having more than 2000 groups makes sure that the
    // largest positive limit below really cuts the list.
    const auto all = t.rows(std::string(kOldGroups), {Value(-1)});
    ASSERT_GT(all.size(), 2000u);
    for (std::int64_t limit : {1, 2, 7, 200, 2000, -1}) {
        const auto old = t.rows(std::string(kOldGroups), {Value(limit)});
        const auto fast = on_connection([limit](Connection& c) { return newest_connection_groups(c, limit); });
        EXPECT_EQ(shown(fast, 9), shown(old, 9)) << "limit " << limit;
    }
}

TEST_F(ViewReads, NewestSourcesAreTheGroupedStatementsRows) {
    fill_alerts(5000);
    // At most 400 sources exist, so 100 cuts within them and -1 returns them all.
    for (std::int64_t limit : {1, 3, 100, -1}) {
        const auto old = t.rows(std::string(kOldSources), {Value(limit)});
        const auto fast = on_connection([limit](Connection& c) { return newest_alert_sources(c, limit); });
        EXPECT_EQ(shown(fast, 4), shown(old, 4)) << "limit " << limit;
    }
}

TEST_F(ViewReads, TopAppsOfAWindowAreThoseOfTheUnindexedStatement) {
    fill_connections(6000);
    // Starts run from second 00 to 39: the first cutoff keeps 5 of the 40 possible times and the
    // second keeps 30. "2027" sorts after all of them and must give no rows.
    for (const char* cutoff : {"2026-03-01T09:00:35+00:00", "2026-03-01T09:00:10+00:00", "", "2027"}) {
        for (std::int64_t limit : {1, 5, 50}) {
            const auto old = t.rows(std::string(kOldTopApps), {Value(cutoff), Value(limit)});
            const auto fast = t.rows(std::string(kTopAppsSql), {Value(cutoff), Value(limit)});
            EXPECT_EQ(shown(fast, 7), shown(old, 7)) << cutoff << " " << limit;
        }
    }
}

// Looks for a fragment in each plan rather than the whole text. COVERING means that the index
// alone answers the lookup, without reading the table row.
TEST_F(ViewReads, EachStatementIsServedByItsIndex) {
    fill_connections(200);
    struct Case {
        std::string_view sql;
        Params params;
        std::string plan_holds;
    } cases[] = {
        {kActivityScan, {}, "SCAN connections USING INDEX idx_connections_last_activity"},
        {kOneGroup,
         {Value("p"), Value("d"), Value(443), Value("TCP")},
         "SEARCH connections USING COVERING INDEX idx_connections_group (process_name=? AND dst_ip=? AND dst_port=? AND "
         "protocol=?)"},
        {kSourceScan, {}, "SCAN threat_alerts USING INDEX idx_threat_alerts_ts"},
        {kTopAppsSql,
         {Value("2026"), Value(5)},
         "SEARCH connections USING INDEX idx_connections_started (started_at>?)"},
    };
    for (auto& c : cases) {
        const std::string p = plan(c.sql, std::move(c.params));
        EXPECT_NE(p.find(c.plan_holds), std::string::npos) << c.sql << "\n" << p;
        // A temporary B-tree means SQLite sorts or groups on the side instead of reading in index
        // order. The top apps statement may do so, since an index on the start time cannot order
        // apps by their byte totals.
        if (c.sql != kTopAppsSql) {
            EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << c.sql << "\n" << p;
        }
    }
}

}  // namespace
}  // namespace corvantide::db
