#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/hash_mix.hpp"
#include "core/shared_spin_mutex.hpp"
#include "models/connection_row.hpp"

namespace corvantide::capture {

// One direction of one TCP conversation, from its first packet until it has been idle for 120 s.
struct FlowRecord {
    std::string src_ip;
    std::string dst_ip;
    std::string protocol = "TCP";
    std::string process_name;
    std::string exe_path;
    std::chrono::steady_clock::time_point last_seen;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_recv = 0;
    std::chrono::system_clock::time_point started_at;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
};

// The flow table's key: the creating packet's IPv4 addresses (host order) and ports, in the
// packet's own orientation. It stands one to one for the text flow_key writes, without writing and
// hashing that text for every packet.
struct FlowKey {
    std::uint32_t src = 0;
    std::uint32_t dst = 0;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;

    // From address texts; none unless both are dotted-decimal IPv4 (the only flows kept).
    static std::optional<FlowKey> of(std::string_view src_ip, std::uint16_t src_port, std::string_view dst_ip,
                                     std::uint16_t dst_port);
    friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
    // Already mixed: the open-addressing table uses it as it is.
    using is_avalanching = void;
    std::size_t operator()(const FlowKey& k) const noexcept {
        return core::mix_bits((std::uint64_t{k.src} << 32 | k.dst) ^
                              ((std::uint64_t{k.src_port} << 16 | k.dst_port) * 0x9E3779B97F4A7C15ULL));
    }
};

// The process a flow belongs to, as resolved for its first packet; shared by all its flows.
struct FlowOwner {
    std::string process_name;
    std::string exe_path;
};

// What the table keeps for one flow. The key holds the addresses and ports and every flow is
// TCP, so an entry fills one cache line with its key: a new conversation writes that line and
// no more, and growing a shard moves a few words per flow.
struct FlowEntry {
    std::shared_ptr<const FlowOwner> owner;
    std::chrono::steady_clock::time_point last_seen;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_recv = 0;
    std::chrono::system_clock::time_point started_at;
};

// The flows of the capture, keyed by their creating packet. The two directions of one connection
// are two flows. Every new conversation adds one, so the shards are open-addressing tables: a
// lookup that misses reads one group of tags instead of walking a chain of nodes. Readers get
// whole records back.
//
// Each shard also files its flows by the stretch of about 4 ms their last packet fell in, oldest
// stretch first, so the bound finds the longest-idle flows by reading the oldest stretches alone:
// reading every flow's last-seen time to find them cost a flood a walk of a million flows for
// every 1/16 of them it added. A flow is filed again when a packet moves it to another stretch;
// the filings it left behind are skipped when read and dropped when the shard's filings outgrow
// its flows.
class FlowTable {
public:
    // Spoofed sources make a new flow per packet, so without a bound a flood grows the table
    // until memory runs out.
    static constexpr std::size_t kCapacity = 1'000'000;
    static constexpr std::size_t kRoomDivisor = 16;
    // Many shards, so that while the bound holds one, a worker adding a flow seldom meets it, and
    // waits for a short stretch of the table when it does.
    static constexpr std::size_t kShards = 256;

    // At most `capacity` flows are held. Passing it ends the longest-idle flows early, making
    // room for about 1/16 of the capacity at a time, so the bound's work runs once per that many
    // new flows rather than once per packet of a flood.
    // The flows it ended wait for the flush in a list of at least `ended_floor` flows (or a quarter
    // of the capacity); a test that fills that list lowers the floor rather than flood the table.
    static constexpr std::size_t kEndedFloor = 100'000;
    explicit FlowTable(std::size_t capacity = kCapacity, std::size_t ended_floor = kEndedFloor);

    // Adds a packet's bytes to its flow and stamps it `now`. For a flow not yet held, `owner()`
    // runs first, under the shard's lock (so it must not touch the table), and gives the owner;
    // the flow starts at `wall`. True when the flow is new.
    template <class Owner>
    bool add(const FlowKey& key, std::uint64_t sent, std::uint64_t received, std::chrono::steady_clock::time_point now,
             std::chrono::system_clock::time_point wall, Owner&& owner) {
        Shard& s = shard_of(key);
        bool fresh = false;
        {
            std::unique_lock lock(s.mutex);
            FlowEntry& e = s.map.try_emplace(key).first->second;
            fresh = e.owner == nullptr;
            if (fresh) {
                e.owner = std::forward<Owner>(owner)();
                e.started_at = wall;
            }
            e.bytes_sent += sent;
            e.bytes_recv += received;
            const std::uint32_t stretch = stretch_of(now);
            const bool moved = fresh || stretch != stretch_of(e.last_seen);
            e.last_seen = now;
            if (moved) file(s, stretch, key);
        }
        if (fresh && count_.fetch_add(1, std::memory_order_relaxed) + 1 > capacity_) end_longest_idle();
        return fresh;
    }

    std::optional<FlowRecord> get(const FlowKey& key) const;

    // Where a sweep of the table that was stopped part way goes on.
    struct Sweep {
        std::size_t shard = 0;
    };

    // Removes the flows for which `expired(const FlowEntry&)` is true and appends their records to
    // `out`, shard by shard; returns how many went.
    template <class F>
    std::size_t take_if(F&& expired, std::vector<FlowRecord>& out) {
        Sweep whole;
        return take_if(std::forward<F>(expired), out, static_cast<std::size_t>(-1), whole);
    }

    // The same, but stops once `limit` flows went, and goes on from `sweep` where the previous call
    // stopped: a table emptied at once after a flood is handed on a piece at a time, never all its
    // records at once. Fewer than `limit` taken means the sweep reached the end.
    template <class F>
    std::size_t take_if(F&& expired, std::vector<FlowRecord>& out, std::size_t limit, Sweep& sweep) {
        std::size_t taken = 0;
        for (; sweep.shard < kShards; ++sweep.shard) {
            // A shard left part way is swept again from its start; what it kept is only looked at twice.
            Shard& s = shards_[sweep.shard];
            std::unique_lock lock(s.mutex);
            for (auto it = s.map.begin(); it != s.map.end();) {
                if (taken == limit || !expired(std::as_const(it->second))) {
                    ++it;
                    continue;
                }
                out.push_back(record(it->first, it->second));
                ++taken;
                // Erasing leaves the other iterators valid.
                auto dead = it++;
                s.map.erase(dead);
            }
            refile_if_stale(s);
            if (taken == limit) break;
        }
        count_.fetch_sub(taken, std::memory_order_relaxed);
        return taken;
    }

    // Every flow held and every flow the bound ended, removed and appended to `out` in their
    // compact form, for a stop that ends them all.
    std::size_t take_all(std::vector<std::pair<FlowKey, FlowEntry>>& out);

    // The flows the bound ended since the last call, oldest first, appended to `out`; at most
    // `limit` of them, the rest wait for the next call.
    std::size_t take_ended(std::vector<FlowRecord>& out, std::size_t limit = static_cast<std::size_t>(-1));
    // Flows ended by the bound and not yet taken.
    std::size_t ended_count() const;
    // Ended flows dropped because nothing took them in time (the flush stalled).
    std::uint64_t ended_dropped() const noexcept { return ended_dropped_.load(std::memory_order_relaxed); }

    // Shrinks the shards to what they hold now, and lets the evictions' scratch go, so the memory
    // a flood made them take can go back to the system.
    void compact();

    // The flows held at one instant, as the bound counts them (a flow being taken out counts until
    // the sweep that takes it has ended). Summing the shards instead would read each at another
    // moment: during an eviction and the refill after it, such a sum holds flows already gone
    // from the shards read first and flows come since to the shards read last, more than the
    // table ever held.
    std::size_t size() const { return count_.load(std::memory_order_relaxed); }
    bool empty() const { return size() == 0; }
    std::size_t capacity() const noexcept { return capacity_; }

    static FlowRecord record(const FlowKey& key, const FlowEntry& entry);

private:
    // A flow's last packet, to within 2^22 ns. Kept in 32 bits, so it wraps every 208 days: two
    // stretches are compared by their difference, and the flows of a table are never that far apart.
    static std::uint32_t stretch_of(std::chrono::steady_clock::time_point t) noexcept {
        return static_cast<std::uint32_t>(
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) >>
            22);
    }
    static bool earlier(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) < 0; }

    struct Filing {
        std::uint32_t stretch;
        FlowKey key;
    };
    // A line each: threads that take neighbouring shards' locks do not contend for one line.
    struct alignas(64) Shard {
        mutable core::SharedSpinMutex mutex;
        boost::unordered_flat_map<FlowKey, FlowEntry, FlowKeyHash> map;
        // Ascending by stretch from `head` on, unless `in_order` is false (a packet stamped before
        // the last one filed); the bound sorts them again before it reads them. Those before `head`
        // the bound has read.
        std::vector<Filing> filings;
        std::size_t head = 0;
        // The newest stretch filed, kept in the shard: the filings' end is seldom in the cache.
        std::uint32_t newest = 0;
        bool in_order = true;
    };

    Shard& shard_of(const FlowKey& key) { return shards_[core::mix_bits(FlowKeyHash{}(key)) % kShards]; }
    const Shard& shard_of(const FlowKey& key) const { return shards_[core::mix_bits(FlowKeyHash{}(key)) % kShards]; }

    // Under the shard's lock.
    void file(Shard& s, std::uint32_t stretch, const FlowKey& key) {
        if (s.filings.empty() || !earlier(stretch, s.newest))
            s.newest = stretch;
        else
            s.in_order = false;
        s.filings.push_back({stretch, key});
        refile_if_stale(s);
    }
    // Under the shard's lock: files every flow once afresh when the filings left behind outnumber
    // the flows, unless the bound is reading the filings now.
    void refile_if_stale(Shard& s) {
        if (s.filings.size() - s.head > 2 * s.map.size() + 64 && !evicting_.test(std::memory_order_relaxed)) refile(s);
    }
    void refile(Shard& s);
    // One eviction's steps (flow_table.cpp).
    struct Eviction;
    void end_longest_idle();

    // Ended flows wait here in their compact form; past this many (a flush that does not come)
    // the oldest go, so the bound also holds for them.
    std::size_t ended_limit() const noexcept { return std::max(capacity_ / 4, ended_floor_); }

    std::unique_ptr<Shard[]> shards_;
    const std::size_t capacity_;
    const std::size_t ended_floor_;
    // Counted apart from the shards so the bound costs one atomic add per new flow, not a lock
    // per shard.
    std::atomic<std::size_t> count_{0};
    std::atomic_flag evicting_;
    // Only the thread that holds `evicting_` touches these, reused from one eviction to the next:
    // the flows of the stretches read, and the flows one eviction ends.
    static constexpr std::uint32_t kNotTaken = static_cast<std::uint32_t>(-1);
    struct Candidate {
        std::int64_t last_seen;
        // The entry's place in its shard; with the shard, the order a walk of the table meets it in.
        std::uintptr_t place;
        std::uint32_t shard;
        // Where in `ended_scratch_` the flow went, once taken.
        std::uint32_t ended;
        FlowKey key;
    };
    std::vector<Candidate> candidates_;
    std::vector<std::pair<FlowKey, FlowEntry>> ended_scratch_;
    mutable std::mutex ended_mutex_;
    std::deque<std::pair<FlowKey, FlowEntry>> ended_;
    std::atomic<std::uint64_t> ended_dropped_{0};
};

// "{src}:{sport}-{dst}:{dport}-tcp"
std::string flow_key(std::string_view src_ip, std::uint16_t src_port, std::string_view dst_ip, std::uint16_t dst_port);

// Adds a packet to its flow, creating the record for a new key. True when the record is new; a
// packet whose addresses are not IPv4 texts is not recorded (false).
bool touch_flow(FlowTable& flows, const FlowRecord& packet, std::chrono::steady_clock::time_point now,
                std::chrono::system_clock::time_point wall_now);

// The bookkeeping of the 120-s connection flush, without the waits: which records expire, when the
// pending batch is taken for writing, when old rows are purged. A cycle hands its expired records on
// in chunks of at most kChunkRecords (kStopChunkRecords at the stop), each taken from the table only when the previous
// one has been dealt with, so emptying a full table never holds all its records, or their rows, at once.
class ConnectionFlush {
public:
    static constexpr std::chrono::seconds kIdle{120};
    static constexpr std::chrono::seconds kWriteEvery{600};
    static constexpr std::size_t kBatchRecords = 3000;
    static constexpr std::size_t kChunkRecords = 3000;
    // The stop writes every flow at once: a larger transaction copies each index page it touches
    // to the journal fewer times.
    static constexpr std::size_t kStopChunkRecords = 20000;
    static constexpr std::uint32_t kPurgeEveryCycles = 60;
    static constexpr std::chrono::hours kRetention{24 * 30};
    // Rows of failed writes that wait while the database keeps failing; past this the oldest are
    // dropped.
    static constexpr std::size_t kMaxRetry = 100000;

    struct Cycle {
        // Removed from the table in this chunk, in the order collected; for the baseline feed.
        std::vector<FlowRecord> expired;
        // Rows to write now (records without any byte left out), or none.
        std::optional<std::vector<models::ConnectionRow>> batch;
        // Records taken for the batch, rows without bytes included: the count the log line reports.
        std::size_t batch_records = 0;
        // The cutoff text of this cycle's purge, or none.
        std::optional<std::string> purge_before;
        // The cycle has more records to hand on: `next_chunk` gives them.
        bool more = false;
    };

    explicit ConnectionFlush(std::chrono::steady_clock::time_point start) : last_db_write_(start) {}

    // Begins a cycle and gives its first chunk: records idle for 120 s or more, then flows the
    // table's bound ended. Records are written once more than 2999 are pending, or when 600 s have
    // passed since the last write and any record is pending; a cycle that writes writes everything
    // it expires, its last chunk included. The purge is decided here. `write_all`: the cycle writes
    // whatever is pending however soon after the last write (a periodic task's last cycle).
    Cycle run_cycle(FlowTable& flows, std::chrono::system_clock::time_point wall_now,
                    std::chrono::steady_clock::time_point now, bool write_all = false);

    // Between cycles: takes the flows that the table's bound ended and treats them as records that
    // expired now (pending, batch when 3000 are pending). No expiry, no purge, no cycle counted.
    Cycle take_ended(FlowTable& flows, std::chrono::system_clock::time_point wall_now,
                     std::chrono::steady_clock::time_point now);

    // For an orderly stop, once capture has ended: every flow still held ends now and everything
    // pending is written, however few records. No purge, no cycle counted. The flows are handed on
    // in the order they started: the indexes of `connections` that lead with the start time then
    // take each row next to the previous one, where rows in the table's own order land anywhere in
    // them, which cost a million-flow stop three times as long.
    Cycle finish(FlowTable& flows, std::chrono::system_clock::time_point wall_now,
                 std::chrono::steady_clock::time_point now);

    // The next chunk of what the last run_cycle, take_ended or finish began, with that call's times.
    // A caller may stop asking (a write failed); the records not yet taken stay in the table.
    Cycle next_chunk(FlowTable& flows);

    // A batch that could not be written goes back to wait for the next write, so a database that
    // is busy for a while loses nothing. Its rows keep their ended_at.
    void requeue(std::vector<models::ConnectionRow> rows);

    // Everything still pending as rows ended at `wall_now`, for an orderly stop.
    std::vector<models::ConnectionRow> drain(std::chrono::system_clock::time_point wall_now);

    std::size_t pending() const noexcept { return retry_.size() + pending_.size(); }
    std::uint32_t cycle_count() const noexcept { return cycle_count_; }
    // Rows of failed writes dropped past kMaxRetry.
    std::uint64_t retry_dropped() const noexcept { return retry_dropped_; }

private:
    enum class Stage { Table, Ended, Sorted, Done };

    Cycle begin(FlowTable& flows, Stage first, bool everything, bool write_all,
                std::chrono::system_clock::time_point wall_now, std::chrono::steady_clock::time_point now);

    // Rows of a failed write, then the expired records not yet taken.
    std::vector<models::ConnectionRow> retry_;
    std::vector<FlowRecord> pending_;
    std::uint64_t retry_dropped_ = 0;
    std::chrono::steady_clock::time_point last_db_write_;
    std::uint32_t cycle_count_ = 0;

    // The run in chunks under way.
    Stage stage_ = Stage::Done;
    FlowTable::Sweep sweep_;
    bool everything_ = false;  // every flow ends (the stop), not only the idle ones
    bool write_all_ = false;   // what is pending at the last chunk is written, however few
    // The stop's flows, in the order they started, and the next one to hand on.
    std::vector<std::pair<FlowKey, FlowEntry>> sorted_;
    std::size_t sorted_at_ = 0;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point now_;
};

}  // namespace corvantide::capture
