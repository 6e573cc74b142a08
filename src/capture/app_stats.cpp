/*
 * Turns cumulative per-process counters into the amounts not yet written. A row is computed
 * without changing anything, and only the call made after a successful write moves the stored
 * totals forward.
 */
#include "capture/app_stats.hpp"

#include "core/time_text.hpp"

namespace corvantide::capture {

namespace {

std::int64_t since(std::uint64_t now, std::uint64_t stored) {
    // Clamps at zero, since an unsigned subtraction would wrap to a huge number if the total were
    // below what was stored.
    return static_cast<std::int64_t>(now >= stored ? now - stored : 0);
}

std::string db_text(std::chrono::system_clock::time_point t) {
    return core::rfc3339_db(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

}  // namespace

models::AppStatsRow AppStatsDeltas::row_for(const AppTraffic& t) const {
    Counters done;
    if (auto it = stored_.find(t.process_name); it != stored_.end()) done = it->second;
    models::AppStatsRow row;
    row.process_name = t.process_name;
    row.exe_path = t.exe_path;
    row.pid = t.pid;
    row.bytes_sent = since(t.bytes_sent, done.bytes_sent);
    row.bytes_recv = since(t.bytes_recv, done.bytes_recv);
    row.packets_sent = since(t.packets_sent, done.packets_sent);
    row.packets_recv = since(t.packets_recv, done.packets_recv);
    // Destinations and entropy are current values of the whole aggregate, not differences.
    row.unique_dests = static_cast<std::int64_t>(t.unique_dests.size());
    row.entropy_avg = static_cast<double>(entropy_average(t));
    row.first_seen = db_text(t.first_seen);
    row.last_seen = db_text(t.last_seen);
    return row;
}

void AppStatsDeltas::stored(const models::AppStatsRow& row) {
    auto& c = stored_[row.process_name];
    // Adds the row's own amounts: with 1000 stored and a row of 500, traffic counted during the
    // write stays for the next row.
    c.bytes_sent += static_cast<std::uint64_t>(row.bytes_sent);
    c.bytes_recv += static_cast<std::uint64_t>(row.bytes_recv);
    c.packets_sent += static_cast<std::uint64_t>(row.packets_sent);
    c.packets_recv += static_cast<std::uint64_t>(row.packets_recv);
}

}  // namespace corvantide::capture
