#pragma once

// One row of `app_stats` as the 60-s application-statistics flush writes it.

#include <cstdint>
#include <string>

namespace corvantide::models {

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

}  // namespace corvantide::models
