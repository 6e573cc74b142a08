#include "capture/flow_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "capture/connection_flush_task.hpp"
#include "core/sharded_map.hpp"

namespace corvantide::capture {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const steady_clock::time_point T0{hours(1000)};
const system_clock::time_point W0 = sys_days{year{2025} / 3 / 14} + 9h + 30min + 1s;

FlowRecord packet(std::uint16_t sport, std::uint64_t sent = 60, std::uint64_t recv = 0) {
    FlowRecord r;
    r.src_ip = "192.168.1.10";
    r.dst_ip = "8.8.8.8";
    r.src_port = sport;
    r.dst_port = 443;
    r.process_name = "curl";
    r.bytes_sent = sent;
    r.bytes_recv = recv;
    return r;
}

TEST(FlowTable, KeyAndTouch) {
    EXPECT_EQ(flow_key("192.168.1.10", 50000, "8.8.8.8", 443), "192.168.1.10:50000-8.8.8.8:443-tcp");
    // The numeric key stands for that text: IPv4 texts only, each tuple its own key.
    EXPECT_EQ(FlowKey::of("192.168.1.10", 50000, "8.8.8.8", 443), (FlowKey{0xC0A8010A, 0x08080808, 50000, 443}));
    EXPECT_NE(FlowKey::of("192.168.1.10", 50000, "8.8.8.8", 443), FlowKey::of("8.8.8.8", 443, "192.168.1.10", 50000));
    EXPECT_FALSE(FlowKey::of("", 7, "", 9));
    EXPECT_FALSE(FlowKey::of("2001:db8::1", 7, "8.8.8.8", 9));
    FlowTable flows;
    EXPECT_TRUE(touch_flow(flows, packet(50000, 60), T0, W0));
    EXPECT_FALSE(touch_flow(flows, packet(50000, 0, 1500), T0 + 5s, W0 + 5s));
    const auto r = *flows.get(*FlowKey::of("192.168.1.10", 50000, "8.8.8.8", 443));
    EXPECT_EQ(r.bytes_sent, 60u);
    EXPECT_EQ(r.bytes_recv, 1500u);
    EXPECT_EQ(r.last_seen, T0 + 5s);
    EXPECT_EQ(r.started_at, W0);
}

TEST(ConnectionFlush, IdleFlowsExpireAt120Seconds) {
    FlowTable flows;
    ConnectionFlush flush(T0);
    touch_flow(flows, packet(1), T0, W0);
    touch_flow(flows, packet(2), T0 + 1s, W0);
    touch_flow(flows, packet(3), T0 + 500s, W0);  // later than the cycle: never expires here

    auto c = flush.run_cycle(flows, W0 + 120s, T0 + 120s);
    ASSERT_EQ(c.expired.size(), 1u);  // 120 s idle expires, 119 s survives
    EXPECT_EQ(c.expired[0].src_port, 1);
    EXPECT_EQ(flows.size(), 2u);
    c = flush.run_cycle(flows, W0 + 240s, T0 + 240s);
    ASSERT_EQ(c.expired.size(), 1u);
    EXPECT_EQ(c.expired[0].src_port, 2);
}

TEST(ConnectionFlush, BatchThresholds) {
    FlowTable flows;
    ConnectionFlush flush(T0);
    for (std::uint16_t p = 1; p <= 2999; ++p) touch_flow(flows, packet(p), T0, W0);
    auto c = flush.run_cycle(flows, W0 + 120s, T0 + 120s);
    EXPECT_EQ(c.expired.size(), 2999u);
    EXPECT_FALSE(c.batch) << "2999 pending and 120 s since the last write";
    EXPECT_EQ(flush.pending(), 2999u);

    touch_flow(flows, packet(3000), T0 + 120s, W0 + 120s);
    c = flush.run_cycle(flows, W0 + 240s, T0 + 240s);
    ASSERT_TRUE(c.batch);
    EXPECT_EQ(c.batch->size(), 3000u);
    EXPECT_EQ(c.batch_records, 3000u);
    EXPECT_EQ(flush.pending(), 0u);

    // One record, then 600 s after the last write it goes out alone.
    touch_flow(flows, packet(1, 10, 20), T0 + 240s, W0 + 240s);
    c = flush.run_cycle(flows, W0 + 720s, T0 + 720s);
    EXPECT_FALSE(c.batch);
    c = flush.run_cycle(flows, W0 + 840s, T0 + 840s);
    ASSERT_TRUE(c.batch);
    ASSERT_EQ(c.batch->size(), 1u);
    const models::ConnectionRow& row = c.batch->front();
    EXPECT_EQ(row, (models::ConnectionRow{"192.168.1.10", "8.8.8.8", 1, 443, "TCP", "curl", 10, 20,
                                          "2025-03-14T09:34:01+00:00", "2025-03-14T09:44:01+00:00"}));
}

TEST(ConnectionFlush, EmptyFlowsCountButAreNotWrittenAndFailuresRequeue) {
    FlowTable flows;
    ConnectionFlush flush(T0 - 600s);
    touch_flow(flows, packet(1, 0, 0), T0, W0);
    touch_flow(flows, packet(2, 5, 0), T0, W0);
    auto c = flush.run_cycle(flows, W0 + 120s, T0 + 120s);
    ASSERT_TRUE(c.batch);
    EXPECT_EQ(c.batch_records, 2u);
    ASSERT_EQ(c.batch->size(), 1u);

    // The write failed: the rows wait for the next write instead of being lost.
    flush.requeue(std::move(*c.batch));
    EXPECT_EQ(flush.pending(), 1u);
    c = flush.run_cycle(flows, W0 + 720s, T0 + 720s);
    ASSERT_TRUE(c.batch) << "pending rows are written once 600 s have passed, even without new expiries";
    EXPECT_EQ(c.batch->size(), 1u);
    EXPECT_TRUE(flush.drain(W0).empty());
}

TEST(ConnectionFlush, PurgeEverySixtiethCycle) {
    FlowTable flows;
    ConnectionFlush flush(T0);
    for (int i = 1; i < 60; ++i) EXPECT_FALSE(flush.run_cycle(flows, W0, T0).purge_before) << i;
    const auto c = flush.run_cycle(flows, W0, T0);
    ASSERT_TRUE(c.purge_before);
    EXPECT_EQ(*c.purge_before, "2025-02-12T09:30:01+00:00");
}

// Flow i of a flood: its own spoofed source, last seen at T0 + i s.
void flood_flow(FlowTable& flows, std::uint32_t i, steady_clock::time_point base = T0) {
    flows.add(FlowKey{0xC6120000 + i, 0xC6130001, 40000, 80}, 60, 0, base + seconds(i), W0 + seconds(i),
              [] { return std::make_shared<const FlowOwner>(FlowOwner{"unknown", ""}); });
}

TEST(FlowTableBound, PassingItEndsTheLongestIdleFlows) {
    struct Case {
        std::size_t capacity;
        std::uint32_t flows;
    };
    for (const auto& c : {Case{64, 65}, Case{64, 200}, Case{1000, 5000}, Case{2, 10}}) {
        FlowTable table(c.capacity);
        // The oldest flow is refreshed just before the bound is passed: being old is not being idle.
        flood_flow(table, 0);
        for (std::uint32_t i = 1; i < c.flows; ++i) {
            if (i == c.capacity) flood_flow(table, 0, T0 + seconds(c.flows));
            flood_flow(table, i);
        }
        SCOPED_TRACE(c.capacity);
        EXPECT_LE(table.size(), c.capacity);
        std::vector<FlowRecord> ended;
        EXPECT_EQ(table.take_ended(ended), c.flows - table.size());
        EXPECT_EQ(table.ended_count(), 0u);
        // Everything ended was idle longer than everything kept, oldest first, with its counters.
        steady_clock::time_point previous{};
        for (const auto& r : ended) {
            EXPECT_GE(r.last_seen, previous);
            previous = r.last_seen;
            EXPECT_EQ(r.bytes_sent, 60u);
            EXPECT_EQ(r.process_name, "unknown");
            EXPECT_NE(r.src_ip, "198.18.0.0") << "the refreshed flow stays";
        }
        const auto newest = FlowKey{0xC6120000 + c.flows - 1, 0xC6130001, 40000, 80};
        ASSERT_TRUE(table.get(newest)) << "the flow that passed the bound is held";
        if (!ended.empty()) {
            for (std::uint32_t i = 1; i < c.flows; ++i) {
                const bool kept = table.get(FlowKey{0xC6120000 + i, 0xC6130001, 40000, 80}).has_value();
                EXPECT_EQ(kept, T0 + seconds(i) > ended.back().last_seen) << i;
            }
        }
    }
}

TEST(FlowTableBound, EndedFlowsAreFlushedAsExpiredOnes) {
    FlowTable table(64);
    for (std::uint32_t i = 0; i < 64 + 3000; ++i) flood_flow(table, i);
    ConnectionFlush flush(T0);
    // Between cycles: pending like expired records, written once 3000 wait.
    auto c = flush.take_ended(table, W0 + 10000s, T0 + 10000s);
    EXPECT_GE(c.expired.size(), 3000u);
    ASSERT_TRUE(c.batch);
    EXPECT_EQ(c.batch->size(), c.expired.size());
    EXPECT_EQ(c.batch->front().src_ip, "198.18.0.0");
    EXPECT_EQ(flush.cycle_count(), 0u) << "no cycle is counted";

    // Fewer than 3000: they wait, and the next cycle collects flows ended meanwhile too.
    for (std::uint32_t i = 0; i < 10; ++i) flood_flow(table, 5000 + i);
    c = flush.take_ended(table, W0 + 10000s, T0 + 10000s);
    EXPECT_FALSE(c.batch);
    const std::size_t waiting = flush.pending();
    EXPECT_EQ(waiting, c.expired.size());
    for (std::uint32_t i = 0; i < 100; ++i) flood_flow(table, 6000 + i);
    c = flush.run_cycle(table, W0 + 10000s, T0 + 10000s);
    EXPECT_GT(c.expired.size(), 0u);
    EXPECT_EQ(flush.pending(), waiting + c.expired.size());
}

// The table as it was before it filed its flows by their last packet: every eviction read every
// flow's last-seen time, chose the cutoff among them and swept the whole table. The filed table
// must end the same flows, keep the same ones and count them the same.
class ScanningFlowTable {
public:
    explicit ScanningFlowTable(std::size_t capacity) : map_(FlowTable::kShards), capacity_(capacity) {}

    void add(const FlowKey& key, std::uint64_t sent, steady_clock::time_point now, system_clock::time_point wall) {
        const bool fresh = map_.upsert(key, [&](FlowEntry& e) {
            const bool fresh = e.owner == nullptr;
            if (fresh) {
                e.owner = std::make_shared<const FlowOwner>(FlowOwner{"p", ""});
                e.started_at = wall;
            }
            e.bytes_sent += sent;
            e.last_seen = now;
            return fresh;
        });
        if (fresh && ++count_ > capacity_) end_longest_idle();
    }

    void end_longest_idle() {
        const std::size_t held = count_;
        const std::size_t batch = std::min(held, held - capacity_ + capacity_ / FlowTable::kRoomDivisor);
        std::vector<steady_clock::time_point> seen;
        map_.for_each([&](const FlowKey&, const FlowEntry& e) { seen.push_back(e.last_seen); });
        const std::size_t nth = std::min(batch, seen.size()) - 1;
        std::nth_element(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(nth), seen.end());
        const auto cutoff = seen[nth];
        std::vector<std::pair<FlowKey, FlowEntry>> ended;
        std::size_t at_cutoff = batch - static_cast<std::size_t>(
                                            std::count_if(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(nth),
                                                          [&](auto t) { return t < cutoff; }));
        count_ -= map_.retain([&](const FlowKey& key, const FlowEntry& e) {
            if (e.last_seen > cutoff) return true;
            if (e.last_seen == cutoff) {
                if (at_cutoff == 0) return true;
                --at_cutoff;
            }
            ended.emplace_back(key, e);
            return false;
        });
        std::sort(ended.begin(), ended.end(),
                  [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
        ended_.insert(ended_.end(), ended.begin(), ended.end());
    }

    std::vector<FlowRecord> take_ended(std::size_t limit) {
        std::vector<FlowRecord> out;
        const std::size_t n = std::min(limit, ended_.size());
        for (std::size_t i = 0; i < n; ++i) out.push_back(FlowTable::record(ended_[i].first, ended_[i].second));
        ended_.erase(ended_.begin(), ended_.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
    }

    std::vector<FlowRecord> take_idle(steady_clock::time_point before) {
        std::vector<FlowRecord> out;
        count_ -= map_.retain([&](const FlowKey& key, const FlowEntry& e) {
            if (e.last_seen >= before) return true;
            out.push_back(FlowTable::record(key, e));
            return false;
        });
        return out;
    }

    std::optional<FlowRecord> get(const FlowKey& key) const {
        std::optional<FlowRecord> out;
        map_.read(key, [&](const FlowEntry& e) { out = FlowTable::record(key, e); });
        return out;
    }
    void compact() { map_.shrink_to_fit(); }
    std::size_t size() const { return count_; }

private:
    core::ShardedMap<FlowKey, FlowEntry, FlowKeyHash, std::equal_to<FlowKey>,
                     boost::unordered_flat_map<FlowKey, FlowEntry, FlowKeyHash>>
        map_;
    std::size_t capacity_;
    std::size_t count_ = 0;
    std::deque<std::pair<FlowKey, FlowEntry>> ended_;
};

// Records as the two tables hand them on: the old one ordered flows of one instant as its sort
// left them, so within an instant they are compared as a set.
std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint16_t, std::uint64_t>> comparable(
    const std::vector<FlowRecord>& records) {
    std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint16_t, std::uint64_t>> out;
    for (const auto& r : records)
        out.emplace_back(r.last_seen.time_since_epoch().count(), FlowKey::of(r.src_ip, 0, r.dst_ip, 0)->src, r.src_port,
                         r.bytes_sent);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FlowTableBound, EndsTheSameFlowsInTheSameOrderAsAScanOfEveryFlow) {
    struct Case {
        std::size_t capacity;
        std::uint32_t sources;  // flows are drawn from sources × 4 ports: some come back, most are new
        std::size_t steps;
        unsigned seed;
        unsigned still = 512;  // of 1024 packets, those stamped at the instant of the one before
    };
    // The last: instants shared by a thousand flows, so that the bound ends a part of one and the
    // flows of one shard tie at the cutoff.
    for (const auto& c : {Case{64, 40, 3000, 1}, Case{1000, 400, 15000, 2}, Case{2000, 10000, 20000, 3},
                          Case{2, 3, 200, 4}, Case{3000, 20000, 20000, 5, 1023}}) {
        SCOPED_TRACE(testing::Message() << "bound " << c.capacity << ", seed " << c.seed);
        std::mt19937 rng(c.seed);
        FlowTable filed(c.capacity);
        ScanningFlowTable scanning(c.capacity);
        auto now = T0;
        std::vector<FlowRecord> filed_out, scanning_out;
        const auto key_of = [&](std::uint32_t n) {
            return FlowKey{0x0B000000 + n / 4, 0xC6120001, static_cast<std::uint16_t>(40000 + n % 4), 80};
        };
        for (std::size_t step = 0; step < c.steps; ++step) {
            // Packets often share the coarse clock's instant; the clock steps across the ~4 ms
            // stretches the table files by, and a worker's reading may lag another's.
            const unsigned tick = rng() % 8;
            if (rng() % 1024 < c.still) {
            } else if (tick < 4) {
                now += microseconds(1000 + rng() % 4000);
            } else if (tick < 7) {
                now += nanoseconds(rng() % 100000);
            } else {
                now -= microseconds(rng() % 6000);
            }
            const FlowKey key = key_of(static_cast<std::uint32_t>(rng() % (c.sources * 4)));
            const std::uint64_t bytes = 1 + rng() % 1500;
            filed.add(key, bytes, 0, now, W0, [] { return std::make_shared<const FlowOwner>(FlowOwner{"p", ""}); });
            scanning.add(key, bytes, now, W0);
            ASSERT_EQ(filed.size(), scanning.size()) << "step " << step;
            const unsigned other = rng() % 1000;
            if (other < 20) {
                const std::size_t limit = rng() % 300;
                const std::size_t before = filed_out.size();
                filed.take_ended(filed_out, limit);
                const auto taken = scanning.take_ended(limit);
                ASSERT_EQ(filed_out.size() - before, taken.size()) << "step " << step;
                scanning_out.insert(scanning_out.end(), taken.begin(), taken.end());
            } else if (other == 20 && rng() % 4 == 0) {
                // The flush's sweep of idle flows, and now and then the compaction after it.
                const auto before = now - milliseconds(2000 + rng() % 8000);
                std::vector<FlowRecord> swept;
                filed.take_if([&](const FlowEntry& e) { return e.last_seen < before; }, swept);
                ASSERT_EQ(comparable(swept), comparable(scanning.take_idle(before)));
                if (rng() % 2 == 0) {
                    filed.compact();
                    scanning.compact();
                }
            }
        }
        filed.take_ended(filed_out);
        const auto rest = scanning.take_ended(static_cast<std::size_t>(-1));
        scanning_out.insert(scanning_out.end(), rest.begin(), rest.end());
        ASSERT_EQ(filed_out.size(), scanning_out.size());
        EXPECT_GT(filed_out.size(), c.capacity) << "the bound was passed again and again";
        // In the same order, the same flows ending at each instant.
        for (std::size_t i = 0; i < filed_out.size(); ++i)
            ASSERT_EQ(filed_out[i].last_seen, scanning_out[i].last_seen) << i;
        for (std::size_t from = 0; from < filed_out.size();) {
            std::size_t to = from;
            while (to < filed_out.size() && filed_out[to].last_seen == filed_out[from].last_seen) ++to;
            const auto piece = [&](const std::vector<FlowRecord>& v) {
                return comparable(
                    {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to)});
            };
            ASSERT_EQ(piece(filed_out), piece(scanning_out)) << "at " << from;
            from = to;
        }
        // The same flows stay, with the same counters.
        for (std::uint32_t n = 0; n < c.sources * 4; ++n) {
            const auto a = filed.get(key_of(n));
            const auto b = scanning.get(key_of(n));
            ASSERT_EQ(a.has_value(), b.has_value()) << n;
            if (a) {
                EXPECT_EQ(a->bytes_sent, b->bytes_sent);
                EXPECT_EQ(a->last_seen, b->last_seen);
            }
        }
    }
}

// Capture workers add flows to one table at once while the flush takes what the bound ended: every
// byte added is in exactly one record, whatever the bound ended meanwhile, and the count is the
// flows held.
TEST(FlowTableBound, WorkersAddingAtOnceLoseAndDuplicateNothing) {
    constexpr std::uint32_t kWorkers = 4;
    constexpr std::uint32_t kOwnFlows = 30000;  // per worker, each a new flow
    constexpr std::uint32_t kShared = 500;      // flows every worker adds to, again and again
    FlowTable table(20000);
    std::atomic<std::uint32_t> running{kWorkers};
    std::vector<FlowRecord> taken;
    std::thread flush([&] {
        std::vector<FlowRecord> idle;
        while (running.load() > 0) {
            table.take_ended(taken, 5000);
            // A sweep at the same time; it takes nothing, so what it meets only waits for its lock.
            table.take_if([](const FlowEntry&) { return false; }, idle);
        }
    });
    std::vector<std::thread> workers;
    for (std::uint32_t w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (std::uint32_t i = 0; i < kOwnFlows; ++i) {
                const auto now = T0 + microseconds(i);
                const auto owner = [] { return std::make_shared<const FlowOwner>(FlowOwner{"w", ""}); };
                table.add(FlowKey{0x0B000000 + w * kOwnFlows + i, 0xC6120001, 40000, 80}, 1, 0, now, W0, owner);
                table.add(FlowKey{0xC6130000 + i % kShared, 0xC6120001, 40000, 80}, 1, 0, now, W0, owner);
            }
            running.fetch_sub(1);
        });
    }
    for (auto& t : workers) t.join();
    flush.join();
    table.take_ended(taken);
    const std::size_t held = table.size();
    EXPECT_EQ(table.take_if([](const FlowEntry&) { return true; }, taken), held);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.ended_dropped(), 0u);
    std::map<std::uint32_t, std::uint64_t> bytes;
    for (const auto& r : taken) bytes[FlowKey::of(r.src_ip, 0, r.dst_ip, 0)->src] += r.bytes_sent;
    ASSERT_EQ(bytes.size(), kWorkers * kOwnFlows + kShared);
    for (const auto& [source, sent] : bytes)
        ASSERT_EQ(sent, source >= 0xC6130000 ? kWorkers * kOwnFlows / kShared : 1u) << std::hex << source;
    std::size_t own_records = 0;
    for (const auto& r : taken) own_records += r.src_ip.starts_with("11.") ? 1 : 0;
    EXPECT_EQ(own_records, kWorkers * kOwnFlows) << "a flow added once ends once";
}

std::string flood_source(std::uint32_t i) {
    const std::uint32_t a = 0xC6120000 + i;
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// A stop after a flood wrote its rows in the table's own order, so that every row landed anywhere in
// the indexes of `connections` that lead with the start time: a million-flow stop took three times as
// long as the same rows in the order the flows started, and did not fit in the stop's 10 s.
TEST(ConnectionFlush, AStopHandsTheFlowsOnInTheOrderTheyStarted) {
    FlowTable table(8000);
    // Started in the reverse order of their keys, and past the bound so that some wait as ended.
    constexpr std::uint32_t kFlows = 12000;
    for (std::uint32_t i = 0; i < kFlows; ++i) {
        table.add(FlowKey{0xC6120000 + i, 0xC6130001, 40000, 80}, 60, 0, T0 + seconds(i), W0 + hours(24) - seconds(i),
                  [] { return std::make_shared<const FlowOwner>(FlowOwner{"unknown", ""}); });
    }
    ASSERT_GT(table.ended_count(), 0u);
    ConnectionFlush flush(T0);
    std::vector<std::string> started;
    for (auto chunk = flush.finish(table, W0 + hours(48), T0 + hours(1));; chunk = flush.next_chunk(table)) {
        EXPECT_LE(chunk.expired.size(), ConnectionFlush::kStopChunkRecords);
        if (chunk.batch)
            for (const auto& row : *chunk.batch) started.push_back(row.started_at);
        if (!chunk.more) break;
    }
    EXPECT_EQ(started.size(), kFlows);
    EXPECT_TRUE(std::is_sorted(started.begin(), started.end()));
    EXPECT_EQ(table.size() + table.ended_count(), 0u);
}

// Emptying a table full after a flood used to take every record, and all their rows, at once: too
// much memory at a million flows, and a cap on it dropped the records past it.
TEST(ConnectionFlush, LargeExpiryGoesInBoundedChunksAndEveryFlowOnce) {
    struct Case {
        std::size_t capacity;
        std::uint32_t flows;
        bool stop;  // the orderly stop's flush, which ends the active flows too
    };
    for (const auto& c :
         {Case{100000, 2999, false}, Case{100000, 3000, false}, Case{8000, 20000, false}, Case{8000, 20000, true}}) {
        SCOPED_TRACE(testing::Message() << c.flows << " flows, bound " << c.capacity << (c.stop ? ", stop" : ""));
        // The stop takes larger chunks: it writes everything at once.
        const std::size_t most_records = c.stop ? ConnectionFlush::kStopChunkRecords : ConnectionFlush::kChunkRecords;
        const std::size_t most_rows = ConnectionFlush::kBatchRecords - 1 + most_records;
        FlowTable table(c.capacity);
        for (std::uint32_t i = 0; i < c.flows; ++i) flood_flow(table, i);
        // Still active at the cycle's time: kept by a cycle, ended by the stop.
        for (std::uint32_t i = 0; i < 50; ++i) flood_flow(table, 1'000'000 + i, T0 + 10h);
        if (c.capacity < c.flows) {
            EXPECT_GT(table.ended_count(), 0u) << "the bound ended some";
        }
        const auto now = T0 + seconds(c.flows) + 1h;
        ConnectionFlush flush(now - 1s);

        std::map<std::string, int> observed, written;
        auto chunk = c.stop ? flush.finish(table, W0, now) : flush.run_cycle(table, W0, now);
        for (;; chunk = flush.next_chunk(table)) {
            EXPECT_LE(chunk.expired.size(), most_records);
            // Held at most: the chunk, and the records pending before it.
            EXPECT_LE(flush.pending(), most_rows);
            for (const auto& r : chunk.expired) ++observed[r.src_ip];
            if (chunk.batch) {
                EXPECT_LE(chunk.batch->size(), most_rows);
                for (const auto& row : *chunk.batch) ++written[row.src_ip];
            }
            if (!chunk.more) break;
        }
        EXPECT_EQ(table.ended_count(), 0u);
        const std::uint32_t ending = c.flows + (c.stop ? 50 : 0);
        EXPECT_EQ(observed.size(), ending);
        EXPECT_TRUE(std::all_of(observed.begin(), observed.end(), [](const auto& e) { return e.second == 1; }));
        EXPECT_EQ(table.size(), c.stop ? 0u : 50u);
        if (c.flows < ConnectionFlush::kBatchRecords && !c.stop) {
            EXPECT_TRUE(written.empty()) << "fewer than 3000 and no 600 s: they wait";
            EXPECT_EQ(flush.pending(), c.flows);
            continue;
        }
        EXPECT_EQ(flush.pending(), 0u) << "a cycle that writes writes all it expired";
        EXPECT_EQ(written.size(), ending);
        EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](const auto& e) { return e.second == 1; }));
        for (std::uint32_t i = 0; i < c.flows; i += 997) EXPECT_EQ(written.count(flood_source(i)), 1u) << i;
    }
}

class FakeConnectionStore : public ConnectionStore {
public:
    boost::asio::awaitable<bool> store_connections() override { co_return enabled; }
    boost::asio::awaitable<core::Status> insert_connection_batch(std::vector<models::ConnectionRow> rows) override {
        if (on_insert) on_insert();
        ++inserts;
        if (fail || inserts == fail_at) co_return core::fail("database is locked");
        written.insert(written.end(), rows.begin(), rows.end());
        co_return core::Status{};
    }
    boost::asio::awaitable<core::Status> set_aside_connection_batch(std::vector<models::ConnectionRow> rows) override {
        ++inserts;
        if (fail || inserts == fail_at) co_return core::fail("database is locked");
        set_aside.insert(set_aside.end(), rows.begin(), rows.end());
        co_return core::Status{};
    }
    boost::asio::awaitable<core::Result<std::uint64_t>> purge_connections_before(std::string) override { co_return 0; }
    bool enabled = true;
    bool fail = false;
    int fail_at = 0;  // that insert alone fails (counted from 1)
    int inserts = 0;
    std::vector<models::ConnectionRow> written;
    std::vector<models::ConnectionRow> set_aside;
    std::function<void()> on_insert;
};

TEST(ConnectionFlushTask, WritesDueBatchObservesAndHonoursTheSwitch) {
    auto run = [](FakeConnectionStore& store, std::vector<FlowRecord>* observed) {
        auto flows = std::make_shared<FlowTable>();
        const auto now = steady_clock::now();
        touch_flow(*flows, packet(1), now - 200s, system_clock::now() - 200s);
        auto flush = std::make_shared<ConnectionFlush>(now - 1h);
        boost::asio::io_context io;
        ConnectionFlushOptions options;
        options.max_cycles = 1;
        options.observe = [observed](const FlowRecord& r) { observed->push_back(r); };
        auto shared_store = std::shared_ptr<ConnectionStore>(&store, [](ConnectionStore*) {});
        boost::asio::co_spawn(io, connection_flush_task(flows, shared_store, flush, options), boost::asio::detached);
        io.run();
        return flush->pending();
    };
    FakeConnectionStore store;
    std::vector<FlowRecord> observed;
    EXPECT_EQ(run(store, &observed), 0u);
    EXPECT_EQ(store.written.size(), 1u);
    EXPECT_EQ(observed.size(), 1u);

    FakeConnectionStore off;
    off.enabled = false;
    EXPECT_EQ(run(off, &observed), 0u) << "switched off: the batch is dropped";
    EXPECT_EQ(off.inserts, 0);
    EXPECT_EQ(observed.size(), 2u) << "the baseline feed does not depend on the switch";

    FakeConnectionStore failing;
    failing.fail = true;
    EXPECT_EQ(run(failing, &observed), 1u) << "a failed batch waits for the next write";
}

// A task's last cycle writes what it expires even when the previous write was moments ago: the
// task ends with that cycle, and the rows would never be written (a replay whose frames all came
// before the flush began lost its connections that way, about once in a hundred runs).
TEST(ConnectionFlushTask, ALastCycleWritesWhatIsPendingHoweverSoonAfterTheLastWrite) {
    for (const bool last : {false, true}) {
        SCOPED_TRACE(last ? "last cycle" : "ordinary cycle");
        auto flows = std::make_shared<FlowTable>();
        const auto now = steady_clock::now();
        touch_flow(*flows, packet(1), now - 200s, system_clock::now() - 200s);
        auto flush = std::make_shared<ConnectionFlush>(now);  // written just now
        boost::asio::io_context io;
        ConnectionFlushOptions options;
        options.max_cycles = 1;
        options.last_cycle = [last] { return last; };
        FakeConnectionStore store;
        auto shared_store = std::shared_ptr<ConnectionStore>(&store, [](ConnectionStore*) {});
        boost::asio::co_spawn(io, connection_flush_task(flows, shared_store, flush, options), boost::asio::detached);
        io.run();
        EXPECT_EQ(store.written.size(), last ? 1u : 0u);
        EXPECT_EQ(flush->pending(), last ? 0u : 1u);
    }
}

TEST(ConnectionFlushTask, WritesFlowsTheBoundEndsBetweenCycles) {
    auto flows = std::make_shared<FlowTable>(64);
    auto flush = std::make_shared<ConnectionFlush>(steady_clock::now());
    FakeConnectionStore store;
    std::size_t observed = 0;
    boost::asio::io_context io;
    ConnectionFlushOptions options;
    options.period = 1h;
    options.max_cycles = 2;
    options.ended_check = 5ms;
    options.observe = [&](const FlowRecord&) { ++observed; };
    auto shared_store = std::shared_ptr<ConnectionStore>(&store, [](ConnectionStore*) {});
    boost::asio::co_spawn(io, connection_flush_task(flows, shared_store, flush, options), boost::asio::detached);
    // The flood comes after the first cycle, so only the checks between cycles can write it.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer t(io, 20ms);
            co_await t.async_wait(boost::asio::use_awaitable);
            for (std::uint32_t i = 0; i < 64 + 3000; ++i) flood_flow(*flows, i, steady_clock::now());
        },
        boost::asio::detached);
    const auto deadline = steady_clock::now() + 20s;
    while (store.written.size() < 3000 && steady_clock::now() < deadline) io.run_one_for(100ms);
    io.stop();
    EXPECT_GE(store.written.size(), 3000u);
    EXPECT_EQ(observed, store.written.size());
    EXPECT_EQ(store.written.front().src_ip, "198.18.0.0") << "the longest idle go first";
}

// Flows the bound ended wait in a list of their own until the flush takes them; past its limit (a
// flush that fell behind) the oldest went without a word. They are still dropped, but said so.
TEST(ConnectionFlushTask, FlowsLostPastTheEndedListAreLogged) {
    auto flows = std::make_shared<FlowTable>(64, 1000);
    const auto now = steady_clock::now();
    for (std::uint32_t i = 0; i < 64 + 1500; ++i) flood_flow(*flows, i, now);
    const std::uint64_t dropped = flows->ended_dropped();
    ASSERT_GT(dropped, 0u);
    auto flush = std::make_shared<ConnectionFlush>(now);
    FakeConnectionStore store;
    boost::asio::io_context io;
    ConnectionFlushOptions options;
    options.period = 1h;
    options.ended_check = 5ms;
    auto shared_store = std::shared_ptr<ConnectionStore>(&store, [](ConnectionStore*) {});
    ::testing::internal::CaptureStdout();
    boost::asio::co_spawn(io, connection_flush_task(flows, shared_store, flush, options), boost::asio::detached);
    const auto deadline = steady_clock::now() + 120s;  // ends a fault; the thread-sanitizer build needs long
    while (flows->ended_count() > 0 && steady_clock::now() < deadline) io.run_one_for(100ms);
    for (int i = 0; i < 10; ++i) io.run_one_for(10ms);  // a few more wakes: the count is told once
    io.stop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string line = fmt::format("📉 Connexions: {} flux perdus avant écriture en DB", dropped);
    const auto at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out.substr(0, 2000);
    const auto line_start = out.rfind('\n', at);
    const std::size_t from = line_start == std::string::npos ? 0 : line_start + 1;
    const std::string head = out.substr(from, at - from);
    EXPECT_NE(head.find(" WARN "), std::string::npos) << head;
    EXPECT_EQ(out.find("flux perdus", at + line.size()), std::string::npos) << "told once";
}

TEST(ConnectionFlushTask, AFailedChunkLeavesTheRestInTheTableAndNothingIsLost) {
    auto flows = std::make_shared<FlowTable>();
    const auto now = steady_clock::now();
    constexpr std::uint32_t kFlows = 10000;
    for (std::uint32_t i = 0; i < kFlows; ++i) flood_flow(*flows, i, now - 4h);
    auto flush = std::make_shared<ConnectionFlush>(now);
    FakeConnectionStore store;
    store.fail_at = 2;
    std::map<std::string, int> observed;
    boost::asio::io_context io;
    ConnectionFlushOptions options;
    options.period = 1ms;
    options.max_cycles = 1;
    options.observe = [&](const FlowRecord& r) { ++observed[r.src_ip]; };
    auto shared_store = std::shared_ptr<ConnectionStore>(&store, [](ConnectionStore*) {});
    boost::asio::co_spawn(io, connection_flush_task(flows, shared_store, flush, options), boost::asio::detached);
    io.run();
    EXPECT_EQ(store.inserts, 2);
    // The chunk after the failed one was taken while that one was being written.
    EXPECT_EQ(flows->size(), kFlows - 3 * ConnectionFlush::kChunkRecords) << "not taken after the failure";
    EXPECT_EQ(flush->pending(), 2 * ConnectionFlush::kChunkRecords) << "the failed chunk's rows, and the next's, wait";

    options.max_cycles = 1;
    io.restart();
    boost::asio::co_spawn(io, connection_flush_task(flows, shared_store, flush, options), boost::asio::detached);
    io.run();
    EXPECT_EQ(flows->size(), 0u);
    EXPECT_EQ(flush->pending(), 0u);
    std::map<std::string, int> written;
    for (const auto& row : store.written) ++written[row.src_ip];
    EXPECT_EQ(written.size(), kFlows);
    EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](const auto& e) { return e.second == 1; }));
    EXPECT_EQ(observed.size(), kFlows);
    EXPECT_TRUE(std::all_of(observed.begin(), observed.end(), [](const auto& e) { return e.second == 1; }));
}

// A stop writes into `connections` for its first seconds and sets the rest aside: indexing a full
// table (a million flows after a flood) took longer than the stop has.
TEST(ConnectionFlushTask, AStopSetsAsideWhatItWritesPastItsIndexedTime) {
    struct Case {
        steady_clock::duration indexed_for;
        steady_clock::duration each_write_takes;  // on the injected clock
        std::size_t indexed;
    };
    constexpr std::uint32_t kFlows = ConnectionFlush::kStopChunkRecords + 1000;  // two chunks of the stop
    const Case cases[] = {
        {3s, 0s, kFlows},                              // every chunk in time
        {1s, 1s, ConnectionFlush::kStopChunkRecords},  // the second starts at the end of the time
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "each write " << c.each_write_takes.count() << ", indexed for "
                                        << c.indexed_for.count());
        auto flows = std::make_shared<FlowTable>(kFlows);
        for (std::uint32_t i = 0; i < kFlows; ++i) flood_flow(*flows, i);
        auto flush = std::make_shared<ConnectionFlush>(T0);
        steady_clock::time_point now = T0 + 1h;
        FakeConnectionStore store;
        store.on_insert = [&] { now += c.each_write_takes; };
        ConnectionFlushOptions options;
        options.monotonic = [&] { return now; };
        options.stop_indexed_writes = c.indexed_for;
        options.finish = std::make_shared<core::StopSignal>();
        options.finish->request();
        boost::asio::io_context io;
        auto shared_store = std::shared_ptr<ConnectionStore>(&store, [](ConnectionStore*) {});
        boost::asio::co_spawn(io, connection_flush_task(flows, shared_store, flush, options), boost::asio::detached);
        io.run();
        EXPECT_EQ(store.written.size(), c.indexed);
        EXPECT_EQ(store.written.size() + store.set_aside.size(), kFlows);
        EXPECT_EQ(flush->pending(), 0u);
        // Each flow once, the set-aside ones after the written ones in the order the flows started.
        std::vector<models::ConnectionRow> all = store.written;
        all.insert(all.end(), store.set_aside.begin(), store.set_aside.end());
        std::set<std::string> sources;
        for (const auto& row : all) sources.insert(row.src_ip);
        EXPECT_EQ(sources.size(), kFlows);
        EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                                   [](const auto& a, const auto& b) { return a.started_at < b.started_at; }));
    }
}

}  // namespace
}  // namespace corvantide::capture
