#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/traffic_aggregates.hpp"
#include "models/app_stats_row.hpp"

namespace corvantide::capture {

// What the 60-s flush has already stored per process. The aggregates are cumulative and read by
// others, so they are never reset; the flush binds the difference to what it stored, and a failed
// upsert's amounts simply stay in the next difference.
class AppStatsDeltas {
public:
    models::AppStatsRow row_for(const AppTraffic& traffic) const;
    // The row was written: its amounts are now stored.
    void stored(const models::AppStatsRow& row);

private:
    struct Counters {
        std::uint64_t bytes_sent = 0, bytes_recv = 0, packets_sent = 0, packets_recv = 0;
    };
    std::unordered_map<std::string, Counters> stored_;
};

}  // namespace corvantide::capture
