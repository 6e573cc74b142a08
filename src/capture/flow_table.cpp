#include "capture/flow_table.hpp"

#include <algorithm>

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

std::optional<FlowRecord> FlowTable::get(const FlowKey& key) const {
    std::optional<FlowRecord> out;
    map_.read(key, [&](const FlowEntry& e) { out = record(key, e); });
    return out;
}

void FlowTable::end_longest_idle() {
    // One thread makes room at a time; the others go on adding and may pass the bound by the few
    // flows they add meanwhile.
    if (evicting_.test_and_set(std::memory_order_acquire)) return;
    const std::size_t held = count_.load(std::memory_order_relaxed);
    if (held > capacity_) {
        const std::size_t batch = std::min(held, held - capacity_ + capacity_ / kRoomDivisor);
        // The scratch of the last eviction, kept: a flood evicts every 1/16 of the capacity.
        std::vector<std::chrono::steady_clock::time_point>& seen = seen_scratch_;
        seen.clear();
        seen.reserve(held + 64);
        map_.for_each([&](const FlowKey&, const FlowEntry& e) { seen.push_back(e.last_seen); });
        if (!seen.empty()) {
            const std::size_t nth = std::min(batch, seen.size()) - 1;
            std::nth_element(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(nth), seen.end());
            const auto cutoff = seen[nth];
            std::vector<std::pair<FlowKey, FlowEntry>>& ended = ended_scratch_;
            ended.clear();
            ended.reserve(batch);
            // Flows idle since before the cutoff go first; ties at the cutoff only as far as the batch needs.
            std::size_t at_cutoff = batch - static_cast<std::size_t>(std::count_if(
                                                seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(nth),
                                                [&](auto t) { return t < cutoff; }));
            const std::size_t removed = map_.retain([&](const FlowKey& key, const FlowEntry& e) {
                if (e.last_seen > cutoff) return true;
                if (e.last_seen == cutoff) {
                    if (at_cutoff == 0) return true;
                    --at_cutoff;
                }
                ended.emplace_back(key, e);
                return false;
            });
            count_.fetch_sub(removed, std::memory_order_relaxed);
            std::sort(ended.begin(), ended.end(),
                      [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
            std::lock_guard lock(ended_mutex_);
            ended_.insert(ended_.end(), std::make_move_iterator(ended.begin()), std::make_move_iterator(ended.end()));
            ended.clear();
            if (ended_.size() > ended_limit()) {
                const std::size_t over = ended_.size() - ended_limit();
                ended_.erase(ended_.begin(), ended_.begin() + static_cast<std::ptrdiff_t>(over));
                ended_dropped_.fetch_add(over, std::memory_order_relaxed);
            }
        }
    }
    evicting_.clear(std::memory_order_release);
}

void FlowTable::compact() {
    map_.shrink_to_fit();
    // An eviction under way keeps its scratch; the next compaction gives it back.
    if (evicting_.test_and_set(std::memory_order_acquire)) return;
    seen_scratch_ = {};
    ended_scratch_ = {};
    evicting_.clear(std::memory_order_release);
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
    return begin(flows, Stage::Table, true, true, wall_now, now);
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
