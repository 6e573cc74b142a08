#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/traffic_aggregates.hpp"

namespace corvantide::capture {

// The eleven values bound to the `app_stats` upsert, in statement order.
struct AppStatsRow {
    std::string process_name;
    std::string exe_path;
    std::uint32_t pid = 0;
    // Counted since the process's last successful upsert: the statement adds them to what is stored.
    std::int64_t bytes_sent = 0;
    std::int64_t bytes_recv = 0;
    std::int64_t packets_sent = 0;
    std::int64_t packets_recv = 0;
    std::int64_t unique_dests = 0;
    double entropy_avg = 0.0;
    std::string first_seen;
    std::string last_seen;
};

// What the 60-s flush has already stored per process. The aggregates are cumulative and read by
// others, so they are never reset; the flush binds the difference to what it stored, and a failed
// upsert's amounts simply stay in the next difference.
class AppStatsDeltas {
public:
    AppStatsRow row_for(const AppTraffic& traffic) const;
    // The row was written: its amounts are now stored.
    void stored(const AppStatsRow& row);

private:
    struct Counters {
        std::uint64_t bytes_sent = 0, bytes_recv = 0, packets_sent = 0, packets_recv = 0;
    };
    std::unordered_map<std::string, Counters> stored_;
};

}  // namespace corvantide::capture
