/*
 * Checks how running traffic totals per process become rows for a store that adds each row to what
 * it already holds. A row carries the total minus the amount last marked by stored(), so that call
 * belongs after a successful write. Marking a failed one would lose its traffic.
 */
#include "capture/app_stats.hpp"

#include <gtest/gtest.h>

namespace corvantide::capture {
namespace {

TEST(AppStatsDeltas, BindsWhatWasCountedSinceTheLastSuccess) {
    AppTrafficMap map;
    AppStatsDeltas deltas;
    record_app_traffic(map, {.process_name = "curl",
                             .exe_path = "/usr/bin/curl",
                             .pid = 100,
                             .sent_bytes = 1000,
                             .remote_addr = "8.8.8.8",
                             .remote_port = 443});
    auto row = deltas.row_for(*map.get("curl"));
    EXPECT_EQ(row.bytes_sent, 1000);
    EXPECT_EQ(row.packets_sent, 1);
    deltas.stored(row);

    // Traffic that arrives after the row was built counts in the next one.
    record_app_traffic(map, {.process_name = "curl",
                             .exe_path = "/other",
                             .pid = 200,
                             .sent_bytes = 500,
                             .remote_addr = "8.8.4.4",
                             .remote_port = 443});
    // The total is 1500 and 1000 is already marked, which leaves 500. The pid and path stay those
    // of the first record.
    row = deltas.row_for(*map.get("curl"));
    EXPECT_EQ(row.bytes_sent, 500) << "the store adds it to 1000: 1500 in all, not 2500";
    EXPECT_EQ(row.unique_dests, 2);
    EXPECT_EQ(row.pid, 100u);
    EXPECT_EQ(row.exe_path, "/usr/bin/curl");

    // A failed upsert is not marked; the next row carries both cycles' traffic.
    record_app_traffic(
        map, {.process_name = "curl", .pid = 0, .sent_bytes = 250, .remote_addr = "8.8.4.4", .remote_port = 443});
    // The mark still stands at 1000 bytes and 1 packet: 1750 - 1000 = 750 and 3 - 1 = 2.
    row = deltas.row_for(*map.get("curl"));
    EXPECT_EQ(row.bytes_sent, 750);
    EXPECT_EQ(row.packets_sent, 2);
}

TEST(AppStatsDeltas, EntropyAverage) {
    AppTrafficMap map;
    record_app_traffic(
        map, {.process_name = "quiet", .pid = 1, .sent_bytes = 10, .remote_addr = "1.1.1.1", .remote_port = 1});
    AppStatsDeltas deltas;
    // Without samples the average is 0.0, not a division by zero.
    EXPECT_EQ(deltas.row_for(*map.get("quiet")).entropy_avg, 0.0);

    AppTraffic t;
    t.process_name = "x";
    t.entropy_samples = {0.2F, 0.4F};
    // 0.6 over 2 samples gives 0.3; the tolerance below absorbs float rounding.
    t.entropy_sum = 0.2F + 0.4F;
    t.entropy_count = 2;
    EXPECT_NEAR(deltas.row_for(t).entropy_avg, 0.3, 1e-6);
}

}  // namespace
}  // namespace corvantide::capture
