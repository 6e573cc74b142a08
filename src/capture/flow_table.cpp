#include "capture/flow_table.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/time_text.hpp"
#include "platform/address_text.hpp"
#include "platform/ip_address.hpp"

namespace corvantide::capture {

std::string flow_key(std::string_view src_ip, std::uint16_t src_port, std::string_view dst_ip, std::uint16_t dst_port) {
    return fmt::format("{}:{}-{}:{}-tcp", src_ip, src_port, dst_ip, dst_port);
}

std::optional<FlowKey> FlowKey::of(std::string_view src_ip, std::uint16_t src_port, std::string_view dst_ip,
                                   std::uint16_t dst_port) {
    const auto src = platform::IpAddress::parse(src_ip);
    const auto dst = platform::IpAddress::parse(dst_ip);
    if (!src || !dst || !src->is_v4() || !dst->is_v4()) return std::nullopt;
    const auto number = [](const platform::IpAddress& a) {
        return (std::uint32_t{a.bytes[0]} << 24) | (std::uint32_t{a.bytes[1]} << 16) |
               (std::uint32_t{a.bytes[2]} << 8) | a.bytes[3];
    };
    return FlowKey{number(*src), number(*dst), src_port, dst_port};
}

bool touch_flow(FlowTable& flows, const FlowRecord& packet, std::chrono::steady_clock::time_point now,
                std::chrono::system_clock::time_point wall_now) {
    const auto key = FlowKey::of(packet.src_ip, packet.src_port, packet.dst_ip, packet.dst_port);
    if (!key) return false;
    return flows.add(*key, packet.bytes_sent, packet.bytes_recv, now, wall_now, [&] {
        return std::make_shared<const FlowOwner>(FlowOwner{packet.process_name, packet.exe_path});
    });
}

FlowRecord FlowTable::record(const FlowKey& key, const FlowEntry& entry) {
    const auto dotted = [](std::uint32_t a) {
        return platform::ipv4_text({static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                                    static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)});
    };
    FlowRecord r;
    r.src_ip = dotted(key.src);
    r.dst_ip = dotted(key.dst);
    if (entry.owner) {
        r.process_name = entry.owner->process_name;
        r.exe_path = entry.owner->exe_path;
    }
    r.last_seen = entry.last_seen;
    r.bytes_sent = entry.bytes_sent;
    r.bytes_recv = entry.bytes_recv;
    r.started_at = entry.started_at;
    r.src_port = key.src_port;
    r.dst_port = key.dst_port;
    return r;
}

FlowTable::FlowTable(std::size_t capacity, std::size_t ended_floor)
    : shards_(std::make_unique<Shard[]>(kShards)),
      capacity_(std::max<std::size_t>(1, capacity)),
      ended_floor_(ended_floor) {}

std::optional<FlowRecord> FlowTable::get(const FlowKey& key) const {
    const Shard& s = shard_of(key);
    std::shared_lock lock(s.mutex);
    const auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return record(key, it->second);
}

namespace {

std::int64_t nanos(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void FlowTable::refile(Shard& s) {
    std::vector<Filing> filings;
    filings.reserve(s.map.size());
    for (const auto& [key, e] : s.map) filings.push_back({stretch_of(e.last_seen), key});
    std::sort(filings.begin(), filings.end(),
              [](const Filing& a, const Filing& b) { return earlier(a.stretch, b.stretch); });
    s.newest = filings.empty() ? 0 : filings.back().stretch;
    s.filings = std::move(filings);
    s.head = 0;
    s.in_order = true;
}

// One eviction, step by step: the shards' filings put in order, then the oldest stretch found,
// bounded and read, taken whole or in part, until the batch is held; then the filings read are let
// go and the ended flows handed over. Only the thread that holds `evicting_` runs one.
struct FlowTable::Eviction {
    // Per shard: the next filing to read, the end of the stretch read now, where the stretch read
    // last begins and whether it was the one the batch ended part way.
    struct Reading {
        std::size_t at = 0;
        std::size_t run_end = 0;
        std::size_t last_start = 0;
        bool read = false;
        bool cut = false;
        bool more = false;
    };

    Eviction(FlowTable& t, std::size_t b) : table(t), batch(b), found(t.candidates_), ended(t.ended_scratch_) {
        found.clear();
        ended.clear();
    }

    void sort_filings();
    std::optional<std::uint32_t> oldest_stretch();
    std::size_t bound_stretch(std::uint32_t oldest);
    void read_stretch(std::uint32_t oldest, bool whole);
    void keep_oldest_of_cut(std::size_t first);
    void let_go_of_read_filings();
    void hand_over();

    template <class It>
    void take(Shard& s, It it, std::uint32_t shard) {
        found.push_back({nanos(it->second.last_seen), reinterpret_cast<std::uintptr_t>(&*it), shard,
                         static_cast<std::uint32_t>(ended.size()), it->first});
        ended.emplace_back(it->first, std::move(it->second));
        s.map.erase(it);
        ++removed;
    }

    FlowTable& table;
    const std::size_t batch;
    std::array<Reading, kShards> reading{};
    // The flows of the stretches read, and the flows this eviction ends.
    std::vector<Candidate>& found;
    std::vector<std::pair<FlowKey, FlowEntry>>& ended;
    bool any_read = false;
    std::uint32_t newest_read = 0;
    std::size_t removed = 0;
};

void FlowTable::Eviction::sort_filings() {
    for (std::size_t i = 0; i < kShards; ++i) {
        Shard& s = table.shards_[i];
        std::unique_lock lock(s.mutex);
        if (!s.in_order) {
            std::sort(s.filings.begin() + static_cast<std::ptrdiff_t>(s.head), s.filings.end(),
                      [](const Filing& a, const Filing& b) { return earlier(a.stretch, b.stretch); });
            s.in_order = true;
            if (!s.filings.empty()) s.newest = s.filings.back().stretch;
        }
        reading[i].at = s.head;
        reading[i].more = s.head < s.filings.size();
    }
}

std::optional<std::uint32_t> FlowTable::Eviction::oldest_stretch() {
    bool any = false;
    std::uint32_t oldest = 0;
    for (std::size_t i = 0; i < kShards; ++i) {
        const Shard& s = table.shards_[i];
        Reading& r = reading[i];
        if (!r.more) continue;
        std::shared_lock lock(s.mutex);
        const std::uint32_t next = s.filings[r.at].stretch;
        // Filed since the sort, out of order or after a stretch read: left for the next eviction.
        if (any_read && !earlier(newest_read, next)) {
            r.more = false;
            continue;
        }
        if (!any || earlier(next, oldest)) oldest = next;
        any = true;
    }
    if (!any) return std::nullopt;
    return oldest;
}

std::size_t FlowTable::Eviction::bound_stretch(std::uint32_t oldest) {
    // At most this many flows are filed in the stretch, those filed twice or left behind included.
    std::size_t filed = 0;
    for (std::size_t i = 0; i < kShards; ++i) {
        const Shard& s = table.shards_[i];
        Reading& r = reading[i];
        if (!r.more) continue;
        std::shared_lock lock(s.mutex);
        r.run_end = r.at;
        while (r.run_end < s.filings.size() && s.filings[r.run_end].stretch == oldest) ++r.run_end;
        filed += r.run_end - r.at;
    }
    return filed;
}

void FlowTable::Eviction::read_stretch(std::uint32_t oldest, bool whole) {
    // A flow filed where its last packet no longer is was filed again later and is skipped here. A
    // stretch the batch takes whole ends as it is read; of the one it ends part way, the flows that
    // go are taken once they are known.
    const std::size_t first = found.size();
    for (std::size_t i = 0; i < kShards; ++i) {
        Shard& s = table.shards_[i];
        Reading& r = reading[i];
        if (!r.more || r.run_end == r.at) continue;
        std::unique_lock lock(s.mutex);
        r.read = true;
        r.cut = !whole;
        r.last_start = r.at;
        for (; r.at < r.run_end; ++r.at) {
            const FlowKey key = s.filings[r.at].key;
            const auto it = s.map.find(key);
            if (it == s.map.end() || stretch_of(it->second.last_seen) != oldest) continue;
            if (whole) {
                take(s, it, static_cast<std::uint32_t>(i));
            } else {
                found.push_back({nanos(it->second.last_seen), reinterpret_cast<std::uintptr_t>(&*it),
                                 static_cast<std::uint32_t>(i), kNotTaken, key});
            }
        }
        r.more = r.at < s.filings.size();
    }
    any_read = true;
    newest_read = oldest;
    // Oldest first; flows last seen at one instant in the order a walk of the shards meets them.
    std::sort(found.begin() + static_cast<std::ptrdiff_t>(first), found.end(),
              [](const Candidate& a, const Candidate& b) {
                  if (a.last_seen != b.last_seen) return a.last_seen < b.last_seen;
                  if (a.shard != b.shard) return a.shard < b.shard;
                  return a.place < b.place;
              });
}

void FlowTable::Eviction::keep_oldest_of_cut(std::size_t first) {
    // A flow filed twice in one stretch is met twice: once is kept.
    const auto from = found.begin() + static_cast<std::ptrdiff_t>(first);
    found.erase(
        std::unique(from, found.end(),
                    [](const Candidate& a, const Candidate& b) { return a.shard == b.shard && a.place == b.place; }),
        found.end());
    if (found.size() > batch) {
        found.resize(batch);
    } else {
        // Fewer than filed: the stretch goes whole after all.
        for (std::size_t i = 0; i < kShards; ++i) reading[i].cut = false;
    }
    for (auto c = found.begin() + static_cast<std::ptrdiff_t>(first); c != found.end(); ++c) {
        Shard& s = table.shards_[c->shard];
        std::unique_lock lock(s.mutex);
        const auto it = s.map.find(c->key);
        if (it == s.map.end()) continue;
        if (nanos(it->second.last_seen) != c->last_seen) {
            // A packet came meanwhile; if it left the flow in this stretch, its filing here may be
            // let go below.
            table.file(s, stretch_of(it->second.last_seen), c->key);
            continue;
        }
        c->ended = static_cast<std::uint32_t>(ended.size());
        ended.emplace_back(it->first, std::move(it->second));
        s.map.erase(it);
        ++removed;
    }
}

void FlowTable::Eviction::let_go_of_read_filings() {
    for (std::size_t i = 0; i < kShards; ++i) {
        const Reading& r = reading[i];
        if (!r.read) continue;
        Shard& s = table.shards_[i];
        std::unique_lock lock(s.mutex);
        s.head = r.cut ? r.last_start : r.at;
        if (s.head > 0 && s.head >= s.filings.size() / 2) {
            s.filings.erase(s.filings.begin(), s.filings.begin() + static_cast<std::ptrdiff_t>(s.head));
            s.head = 0;
        }
    }
}

void FlowTable::Eviction::hand_over() {
    table.count_.fetch_sub(removed, std::memory_order_relaxed);
    std::lock_guard lock(table.ended_mutex_);
    for (const Candidate& c : found)
        if (c.ended != kNotTaken) table.ended_.push_back(std::move(ended[c.ended]));
    ended.clear();
    if (table.ended_.size() > table.ended_limit()) {
        const std::size_t over = table.ended_.size() - table.ended_limit();
        table.ended_.erase(table.ended_.begin(), table.ended_.begin() + static_cast<std::ptrdiff_t>(over));
        table.ended_dropped_.fetch_add(over, std::memory_order_relaxed);
    }
}

void FlowTable::end_longest_idle() {
    // One thread makes room at a time; the others go on adding and may pass the bound by the few
    // flows they add meanwhile.
    if (evicting_.test_and_set(std::memory_order_acquire)) return;
    const std::size_t held = count_.load(std::memory_order_relaxed);
    if (held > capacity_) {
        Eviction eviction(*this, std::min(held, held - capacity_ + capacity_ / kRoomDivisor));
        eviction.sort_filings();
        // The oldest stretches, each read whole in every shard, until they hold the batch.
        while (eviction.found.size() < eviction.batch) {
            const auto oldest = eviction.oldest_stretch();
            if (!oldest) break;
            const bool whole = eviction.found.size() + eviction.bound_stretch(*oldest) <= eviction.batch;
            const std::size_t first = eviction.found.size();
            eviction.read_stretch(*oldest, whole);
            if (!whole) eviction.keep_oldest_of_cut(first);
        }
        eviction.let_go_of_read_filings();
        eviction.hand_over();
    }
    evicting_.clear(std::memory_order_release);
}

void FlowTable::compact() {
    // An eviction under way keeps the filings it reads, and its scratch; the next compaction gives
    // them back.
    for (std::size_t i = 0; i < kShards; ++i) {
        Shard& s = shards_[i];
        std::unique_lock lock(s.mutex);
        s.map.rehash(0);
        if (!evicting_.test(std::memory_order_relaxed)) refile(s);
    }
    if (evicting_.test_and_set(std::memory_order_acquire)) return;
    candidates_ = {};
    ended_scratch_ = {};
    evicting_.clear(std::memory_order_release);
}

std::size_t FlowTable::take_all(std::vector<std::pair<FlowKey, FlowEntry>>& out) {
    std::size_t taken = 0;
    {
        std::lock_guard lock(ended_mutex_);
        out.reserve(out.size() + count_.load(std::memory_order_relaxed) + ended_.size());
    }
    for (std::size_t i = 0; i < kShards; ++i) {
        Shard& s = shards_[i];
        std::unique_lock lock(s.mutex);
        for (auto& [key, entry] : s.map) out.emplace_back(key, std::move(entry));
        taken += s.map.size();
        s.map.clear();
        // An eviction under way keeps the filings it reads; they now name flows no longer held,
        // which every reader of filings passes over.
        if (!evicting_.test(std::memory_order_relaxed)) refile(s);
    }
    count_.fetch_sub(taken, std::memory_order_relaxed);
    std::lock_guard lock(ended_mutex_);
    for (auto& ended : ended_) out.push_back(std::move(ended));
    taken += ended_.size();
    ended_.clear();
    return taken;
}

std::size_t FlowTable::take_ended(std::vector<FlowRecord>& out, std::size_t limit) {
    std::vector<std::pair<FlowKey, FlowEntry>> ended;
    {
        std::lock_guard lock(ended_mutex_);
        const auto n = static_cast<std::ptrdiff_t>(std::min(limit, ended_.size()));
        ended.assign(std::make_move_iterator(ended_.begin()), std::make_move_iterator(ended_.begin() + n));
        ended_.erase(ended_.begin(), ended_.begin() + n);
    }
    out.reserve(out.size() + ended.size());
    for (const auto& [key, entry] : ended) out.push_back(record(key, entry));
    return ended.size();
}

std::size_t FlowTable::ended_count() const {
    std::lock_guard lock(ended_mutex_);
    return ended_.size();
}

namespace {

template <class T>
void keep_newest(std::vector<T>& v, std::size_t limit) {
    if (v.size() > limit) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - limit));
}

}  // namespace

ConnectionFlush::Cycle ConnectionFlush::run_cycle(FlowTable& flows, std::chrono::system_clock::time_point wall_now,
                                                  std::chrono::steady_clock::time_point now, bool write_all) {
    const bool waited = write_all || (now >= last_db_write_ && now - last_db_write_ >= kWriteEvery);
    Cycle cycle = begin(flows, Stage::Table, false, waited, wall_now, now);
    ++cycle_count_;
    if (cycle_count_ % kPurgeEveryCycles == 0)
        cycle.purge_before = core::rfc3339_db(
            std::chrono::time_point_cast<std::chrono::nanoseconds>(wall_now - kRetention));
    return cycle;
}

ConnectionFlush::Cycle ConnectionFlush::take_ended(FlowTable& flows, std::chrono::system_clock::time_point wall_now,
                                                   std::chrono::steady_clock::time_point now) {
    const bool waited = now >= last_db_write_ && now - last_db_write_ >= kWriteEvery;
    return begin(flows, Stage::Ended, false, waited, wall_now, now);
}

ConnectionFlush::Cycle ConnectionFlush::finish(FlowTable& flows, std::chrono::system_clock::time_point wall_now,
                                               std::chrono::steady_clock::time_point now) {
    sorted_.clear();
    sorted_at_ = 0;
    flows.take_all(sorted_);
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [](const auto& a, const auto& b) { return a.second.started_at < b.second.started_at; });
    return begin(flows, Stage::Sorted, true, true, wall_now, now);
}

ConnectionFlush::Cycle ConnectionFlush::begin(FlowTable& flows, Stage first, bool everything, bool write_all,
                                              std::chrono::system_clock::time_point wall_now,
                                              std::chrono::steady_clock::time_point now) {
    stage_ = first;
    sweep_ = {};
    everything_ = everything;
    write_all_ = write_all;
    wall_ = wall_now;
    now_ = now;
    return next_chunk(flows);
}

ConnectionFlush::Cycle ConnectionFlush::next_chunk(FlowTable& flows) {
    Cycle cycle;
    if (stage_ == Stage::Table) {
        // A last_seen later than the cycle time never expires.
        const auto expired = [this](const FlowEntry& e) {
            return everything_ || (e.last_seen <= now_ && now_ - e.last_seen >= kIdle);
        };
        if (flows.take_if(expired, cycle.expired, kChunkRecords, sweep_) < kChunkRecords) stage_ = Stage::Ended;
    }
    if (stage_ == Stage::Sorted) {
        const std::size_t n = std::min(kStopChunkRecords, sorted_.size() - sorted_at_);
        cycle.expired.reserve(n);
        for (std::size_t i = 0; i < n; ++i, ++sorted_at_)
            cycle.expired.push_back(FlowTable::record(sorted_[sorted_at_].first, sorted_[sorted_at_].second));
        if (sorted_at_ == sorted_.size()) {
            stage_ = Stage::Done;
            sorted_ = {};
            sorted_at_ = 0;
        }
    }
    if (stage_ == Stage::Ended && cycle.expired.size() < kChunkRecords) {
        // Flows the bound ended since the previous take are as expired as these.
        const std::size_t room = kChunkRecords - cycle.expired.size();
        if (flows.take_ended(cycle.expired, room) < room) stage_ = Stage::Done;
    }
    cycle.more = stage_ != Stage::Done;
    pending_.insert(pending_.end(), cycle.expired.begin(), cycle.expired.end());

    const std::size_t records = pending();
    if (records > 0 && (records >= kBatchRecords || (!cycle.more && write_all_))) {
        cycle.batch_records = records;
        cycle.batch = drain(wall_);
        last_db_write_ = now_;
        // One batch taken in a cycle takes all that the cycle expires, as a single batch would.
        write_all_ = true;
    }
    return cycle;
}

void ConnectionFlush::requeue(std::vector<models::ConnectionRow> rows) {
    retry_.insert(retry_.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    if (retry_.size() > kMaxRetry) retry_dropped_ += retry_.size() - kMaxRetry;
    keep_newest(retry_, kMaxRetry);
}

std::vector<models::ConnectionRow> ConnectionFlush::drain(std::chrono::system_clock::time_point wall_now) {
    std::vector<models::ConnectionRow> rows = std::exchange(retry_, {});
    const std::string ended_at = core::rfc3339_db(std::chrono::time_point_cast<std::chrono::nanoseconds>(wall_now));
    for (const auto& r : pending_) {
        // A flow without a byte either way says nothing worth a row.
        if (r.bytes_sent == 0 && r.bytes_recv == 0) continue;
        rows.push_back({r.src_ip, r.dst_ip, r.src_port, r.dst_port, r.protocol, r.process_name,
                        static_cast<std::int64_t>(r.bytes_sent), static_cast<std::int64_t>(r.bytes_recv),
                        core::rfc3339_db(std::chrono::time_point_cast<std::chrono::nanoseconds>(r.started_at)),
                        ended_at});
    }
    pending_.clear();
    return rows;
}

}  // namespace corvantide::capture
