#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

// The shared totals: per-process aggregates keyed by process name.
using AppTrafficShards = core::ShardedMap<std::string, AppTraffic, std::hash<std::string>, std::equal_to<std::string>,
                                          boost::unordered_flat_map<std::string, AppTraffic, std::hash<std::string>>>;

// The per-process totals of every capture worker together. Each writing thread adds its packets
// to a buffer of its own (record_app_traffic) and merges it into the shared totals every
// kMergeFrames packets, or once its oldest unmerged packet is kMergeAge older than the newest.
// Several workers that all count their flood under "unknown" then meet on that one entry a few
// hundred times a second instead of once per packet each.
//
// Every read first merges what the writers' buffers hold, so a reader (the statistics flush, the
// throughput events, the stop's last writes) sees each packet recorded before it began, and the
// same totals one shared map would hold: sums and sets are the same; the entropy samples of one
// writer keep their order, and the writers' batches follow each other, as if each batch had
// arrived in one piece. With one writer the figures are exactly those of one shared map.
class AppTrafficMap {
public:
    static constexpr std::size_t kMergeFrames = 1024;
    static constexpr std::chrono::milliseconds kMergeAge{20};

    explicit AppTrafficMap(std::size_t shards = AppTrafficShards::default_shards());
    ~AppTrafficMap();
    AppTrafficMap(const AppTrafficMap&) = delete;
    AppTrafficMap& operator=(const AppTrafficMap&) = delete;

    std::optional<AppTraffic> get(const std::string& name) const;
    // Inserts only when absent; true when inserted.
    bool insert_if_absent(std::string name, AppTraffic traffic);
    std::size_t size() const;
    // A copy of every entry, taken shard by shard.
    std::vector<std::pair<std::string, AppTraffic>> snapshot() const;
    // Visits every entry under its shard's read lock (see core::ShardedMap::for_each).
    template <class F>
    void for_each(F&& f) const {
        merge_pending();
        totals_.for_each(std::forward<F>(f));
    }

    // Adds one packet to the calling thread's buffer (record_app_traffic).
    void record(const TrafficSample& packet, std::chrono::system_clock::time_point now);

    // Merges every writer's buffer into the totals; each read does it first.
    void merge_pending() const;

    // One writing thread's packets since its last merge (defined with record).
    struct WriterBuffer;

private:
    // The calling thread's buffer, made on its first packet.
    WriterBuffer& writer_buffer();
    void merge(WriterBuffer& buffer) const;

    // Writers' merges and readers both change the totals, readers under const.
    mutable AppTrafficShards totals_;
    // A thread's buffer is found without this lock once it has one (see writer_buffer).
    mutable std::mutex writers_mutex_;
    std::vector<std::unique_ptr<WriterBuffer>> writers_;
    // Tells this map from one that lived earlier at the same address.
    const std::uint64_t id_;
};

// Bounds that keep one process (or traffic spoofed towards one of its ports) from growing its
// aggregate without end: past them the address set takes no new member and the oldest samples
// are dropped (the mean is kept exactly by the sum and count above).
inline constexpr std::size_t kMaxUniqueDests = 65536;
inline constexpr std::size_t kMaxEntropySamples = 4096;

// The mean of all entropy samples (0 without any), as the application-statistics row stores it.
float entropy_average(const AppTraffic& traffic) noexcept;

// Adds one packet to its process's aggregate, through the calling thread's buffer.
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
