/*
 * Writes two rows for the same process through upsert_app_stats and reads the merged row back with
 * plain SQL. The path, pid and first_seen stay from the first write, the byte and packet counters
 * add up, and the remaining columns take the later values.
 */
#include <gtest/gtest.h>

#include "db/app_stats_ops.hpp"
#include "db_test_util.hpp"

namespace corvantide::db {
namespace {

using testing::integer;
using testing::text;

using AppStatsOps = testing::SchemaTest;

TEST_F(AppStatsOps, AppStatsUpsertAddsCountersAndKeepsTheFirstIdentity) {
    models::AppStatsRow first{
        "curl", "/usr/bin/curl", 100, 1000, 10, 3, 1, 2, 0.5, "2025-03-14T09:30:01+00:00", "2025-03-14T09:30:05+00:00"};
    models::AppStatsRow later{
        "curl", "/opt/curl", 200, 500, 5, 2, 1, 4, 0.25, "2025-03-14T10:00:00+00:00", "2025-03-14T10:00:09+00:00"};
    ASSERT_TRUE(t.run(upsert_app_stats(*t.db, first)));
    ASSERT_TRUE(t.run(upsert_app_stats(*t.db, later)));

    const auto rows = t.rows(
        "SELECT exe_path, pid, bytes_sent, bytes_recv, packets_sent, packets_recv, unique_dests, entropy_avg, "
        "first_seen, last_seen FROM app_stats WHERE process_name = 'curl'");
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_EQ(text(r[0]), "/usr/bin/curl");
    EXPECT_EQ(integer(r[1]), 100);
    // 1000 + 500; the next three counters add up likewise: 10 + 5, 3 + 2 and 1 + 1.
    EXPECT_EQ(integer(r[2]), 1500);
    EXPECT_EQ(integer(r[3]), 15);
    EXPECT_EQ(integer(r[4]), 5);
    EXPECT_EQ(integer(r[5]), 2);
    EXPECT_EQ(integer(r[6]), 4) << "replaced, not added";
    ASSERT_TRUE(r[7].as_real());
    // The later average replaces 0.5; a mean of both would be 0.375.
    EXPECT_EQ(*r[7].as_real(), 0.25);
    EXPECT_EQ(text(r[8]), "2025-03-14T09:30:01+00:00");
    EXPECT_EQ(text(r[9]), "2025-03-14T10:00:09+00:00");
}

}  // namespace
}  // namespace corvantide::db
