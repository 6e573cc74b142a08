#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/sharded_map.hpp"

namespace corvantide::capture {

// One process's running traffic totals since the agent started.
struct AppTraffic {
    std::string process_name;
    // As given with the process's first packet; never updated.
    std::string exe_path;
    std::uint32_t pid = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_recv = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_recv = 0;
    // Open-addressing sets: every packet probes both.
    boost::unordered_flat_set<std::string> unique_dests;
    boost::unordered_flat_set<std::uint16_t> ports;
    // One sample in (0, 1] per payload of 17 bytes or more with some entropy, oldest first; the
    // newest kMaxEntropySamples are kept.
    std::vector<float> entropy_samples;
    // Over every sample ever taken, summed in arrival order in 32-bit floating point: the mean the
    // flush stores is entropy_sum / entropy_count, the same value as the mean of an unbounded list.
    float entropy_sum = 0.0F;
    std::uint64_t entropy_count = 0;
    std::chrono::system_clock::time_point first_seen;
    std::chrono::system_clock::time_point last_seen;
};

// Per-process aggregates keyed by process name, shared by the capture thread (the only writer) and
// the flush and statistics tasks.
using AppTrafficMap = core::ShardedMap<std::string, AppTraffic, std::hash<std::string>, std::equal_to<std::string>,
                                       boost::unordered_flat_map<std::string, AppTraffic, std::hash<std::string>>>;

// Bounds that keep one process (or traffic spoofed towards one of its ports) from growing its
// aggregate without end: past them the address set takes no new member and the oldest samples
// are dropped (the mean is kept exactly by the sum and count above).
inline constexpr std::size_t kMaxUniqueDests = 65536;
inline constexpr std::size_t kMaxEntropySamples = 4096;

// The mean of all entropy samples (0 without any), as the application-statistics row stores it.
float entropy_average(const AppTraffic& traffic) noexcept;

// One packet as its process's aggregate counts it.
struct TrafficSample {
    std::string_view process_name{};
    std::string_view exe_path{};
    std::uint32_t pid = 0;
    // The packet's size in one of the two, by its direction; the other 0.
    std::uint64_t sent_bytes = 0;
    std::uint64_t recv_bytes = 0;
    std::string_view remote_addr{};
    std::uint16_t remote_port = 0;
    std::span<const std::uint8_t> payload{};  // the transport payload
};

// Adds one packet to its process's aggregate.
void record_app_traffic(AppTrafficMap& map, const TrafficSample& packet,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The figures of the 5-second throughput events: the growth of the byte totals since the last tick,
// as bytes per second. The first tick only sets the starting totals.
class ThroughputMeter {
public:
    struct Rates {
        std::uint64_t up = 0;
        std::uint64_t down = 0;
    };
    static constexpr double kPeriodSeconds = 5.0;

    // None on the first tick.
    std::optional<Rates> tick(const AppTrafficMap& map);

private:
    std::uint64_t previous_sent_ = 0;
    std::uint64_t previous_recv_ = 0;
    bool first_ = true;
};

}  // namespace corvantide::capture
