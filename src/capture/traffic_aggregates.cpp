#include "capture/traffic_aggregates.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <unordered_map>

#include "models/payload_data_type.hpp"

namespace corvantide::capture {

namespace {

std::uint64_t rate(std::uint64_t delta) {
    const double r = static_cast<double>(delta) / ThroughputMeter::kPeriodSeconds;
    if (!(r > 0)) return 0;
    if (r >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

}  // namespace

float entropy_average(const AppTraffic& traffic) noexcept {
    if (traffic.entropy_count == 0) return 0.0F;
    return traffic.entropy_sum / static_cast<float>(traffic.entropy_count);
}

namespace {

// One process's packets that one writer recorded since its last merge.
struct PendingTraffic {
    // Of the first packet since the merge: they name a process the totals do not hold yet.
    std::string exe_path;
    std::uint32_t pid = 0;
    std::chrono::system_clock::time_point first_seen;
    std::chrono::system_clock::time_point last_seen;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_recv = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_recv = 0;
    boost::unordered_flat_set<std::string> dests;
    boost::unordered_flat_set<std::uint16_t> ports;
    std::vector<float> samples;  // in arrival order
    // The totals' address set is full, and sets never lose members: addresses need not be kept.
    bool dests_full = false;

    bool empty() const noexcept { return packets_sent == 0 && packets_recv == 0; }
};

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct TextEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

}  // namespace

struct AppTrafficMap::WriterBuffer {
    std::thread::id owner;
    // Taken by the writer for each packet and by a reader that merges; the writer's own line
    // otherwise, so it is seldom contended.
    std::mutex mutex;
    // Nodes stay where they are, so `dirty` can point at them; a name stays once seen, so a
    // busy process costs no allocation per merge.
    std::unordered_map<std::string, PendingTraffic, TextHash, TextEqual> pending;
    std::vector<std::pair<const std::string, PendingTraffic>*> dirty;
    // The entry of the last packet: consecutive packets mostly belong to one process, and they
    // add to it after one comparison of names instead of a hash and a probe.
    std::pair<const std::string, PendingTraffic>* last = nullptr;
    std::size_t frames = 0;
    std::chrono::system_clock::time_point oldest;
};

namespace {

std::atomic<std::uint64_t> next_map_id{1};

// The buffer the calling thread last used, and for which map.
struct WriterSlot {
    std::uint64_t map_id = 0;
    AppTrafficMap::WriterBuffer* buffer = nullptr;
};
thread_local WriterSlot writer_slot;

void add_to_totals(const std::string& name, PendingTraffic& p, AppTrafficShards& totals) {
    totals.upsert(name, [&](AppTraffic& t) {
        if (t.packets_sent == 0 && t.packets_recv == 0) {  // just created by upsert
            t.process_name = name;
            t.exe_path = p.exe_path;
            t.pid = p.pid;
            t.first_seen = p.first_seen;
        }
        t.bytes_sent += p.bytes_sent;
        t.bytes_recv += p.bytes_recv;
        t.packets_sent += p.packets_sent;
        t.packets_recv += p.packets_recv;
        for (const auto& d : p.dests) {
            if (t.unique_dests.size() >= kMaxUniqueDests) break;
            t.unique_dests.insert(d);
        }
        p.dests_full = t.unique_dests.size() >= kMaxUniqueDests;
        t.ports.insert(p.ports.begin(), p.ports.end());
        t.last_seen = p.last_seen;
        // One by one, as they came: the same list and the same float sum as one packet at a time.
        for (const float h : p.samples) {
            if (t.entropy_samples.size() >= kMaxEntropySamples)
                t.entropy_samples.erase(
                    t.entropy_samples.begin(),
                    t.entropy_samples.begin() + static_cast<std::ptrdiff_t>(kMaxEntropySamples / 4));
            t.entropy_samples.push_back(h);
            t.entropy_sum += h;
            ++t.entropy_count;
        }
    });
    p.bytes_sent = p.bytes_recv = p.packets_sent = p.packets_recv = 0;
    p.dests.clear();
    p.ports.clear();
    p.samples.clear();
}

}  // namespace

AppTrafficMap::AppTrafficMap(std::size_t shards)
    : totals_(shards), id_(next_map_id.fetch_add(1, std::memory_order_relaxed)) {}

AppTrafficMap::~AppTrafficMap() = default;

AppTrafficMap::WriterBuffer& AppTrafficMap::writer_buffer() {
    if (writer_slot.map_id == id_) return *writer_slot.buffer;
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard lock(writers_mutex_);
    WriterBuffer* found = nullptr;
    // A thread that writes to several maps by turns comes back to its own buffer here.
    for (const auto& w : writers_)
        if (w->owner == me) found = w.get();
    if (found == nullptr) {
        writers_.push_back(std::make_unique<WriterBuffer>());
        found = writers_.back().get();
        found->owner = me;
    }
    writer_slot = {id_, found};
    return *found;
}

void AppTrafficMap::merge(WriterBuffer& buffer) const {
    for (auto* entry : buffer.dirty) add_to_totals(entry->first, entry->second, totals_);
    buffer.dirty.clear();
    buffer.frames = 0;
}

void AppTrafficMap::merge_pending() const {
    std::lock_guard lock(writers_mutex_);
    for (const auto& w : writers_) {
        std::lock_guard taking(w->mutex);
        merge(*w);
    }
}

void AppTrafficMap::record(const TrafficSample& packet, std::chrono::system_clock::time_point now) {
    const float h = models::payload_entropy(packet.payload);
    WriterBuffer& buffer = writer_buffer();
    std::lock_guard lock(buffer.mutex);
    auto* entry = buffer.last;
    if (entry == nullptr || entry->first != packet.process_name) {
        auto it = buffer.pending.find(packet.process_name);
        if (it == buffer.pending.end()) it = buffer.pending.try_emplace(std::string(packet.process_name)).first;
        entry = &*it;
        buffer.last = entry;
    }
    PendingTraffic& p = entry->second;
    if (p.empty()) {
        buffer.dirty.push_back(entry);
        p.exe_path.assign(packet.exe_path);
        p.pid = packet.pid;
        p.first_seen = now;
    }
    if (buffer.frames == 0) buffer.oldest = now;
    p.bytes_sent += packet.sent_bytes;
    p.bytes_recv += packet.recv_bytes;
    if (packet.sent_bytes != 0)
        ++p.packets_sent;
    else
        ++p.packets_recv;
    if (!p.dests_full) {
        // The set copies the address only when it is new to it.
        thread_local std::string remote;
        remote.assign(packet.remote_addr);
        p.dests.insert(remote);
    }
    p.ports.insert(packet.remote_port);
    p.last_seen = now;
    if (h > 0.0F) p.samples.push_back(h);
    if (++buffer.frames >= kMergeFrames || now - buffer.oldest >= kMergeAge) merge(buffer);
}

std::optional<AppTraffic> AppTrafficMap::get(const std::string& name) const {
    merge_pending();
    return totals_.get(name);
}

bool AppTrafficMap::insert_if_absent(std::string name, AppTraffic traffic) {
    merge_pending();
    return totals_.insert_if_absent(std::move(name), std::move(traffic));
}

std::size_t AppTrafficMap::size() const {
    merge_pending();
    return totals_.size();
}

std::vector<std::pair<std::string, AppTraffic>> AppTrafficMap::snapshot() const {
    merge_pending();
    return totals_.snapshot();
}

void record_app_traffic(AppTrafficMap& map, const TrafficSample& packet, std::chrono::system_clock::time_point now) {
    map.record(packet, now);
}

std::optional<ThroughputMeter::Rates> ThroughputMeter::tick(const AppTrafficMap& map) {
    std::uint64_t sent = 0, recv = 0;
    map.for_each([&](const std::string&, const AppTraffic& t) {
        sent += t.bytes_sent;
        recv += t.bytes_recv;
    });
    const std::uint64_t delta_sent = sent > previous_sent_ ? sent - previous_sent_ : 0;
    const std::uint64_t delta_recv = recv > previous_recv_ ? recv - previous_recv_ : 0;
    previous_sent_ = sent;
    previous_recv_ = recv;
    if (first_) {
        first_ = false;
        return std::nullopt;
    }
    return Rates{rate(delta_sent), rate(delta_recv)};
}

}  // namespace corvantide::capture
