/*
 * Checks how captured packets are turned into per-application traffic figures: which end of a
 * packet is the remote one, what is summed under a process name, and how the throughput is read
 * from those sums. Packets go in through record_app_traffic and come back through get, snapshot,
 * for_each or a meter's tick. The writer tests record the same generated packets from several
 * threads and on a single one, then compare the totals. That works because a packet depends only
 * on its writer and index, and because figures that vary with thread timing are left out or
 * compared loosely.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <latch>
#include <thread>

#include "capture/direction.hpp"
#include "capture/traffic_aggregates.hpp"
#include "models/payload_data_type.hpp"

namespace corvantide::capture {
namespace {

using Payload = std::vector<std::uint8_t>;

// Each parse result is dereferenced unchecked, so the texts passed in must be valid addresses.
LocalAddrs local(std::initializer_list<const char*> texts) {
    LocalAddrs out;
    for (const char* t : texts) out.insert(*platform::IpAddress::parse(t));
    return out;
}

// The remote end is the destination unless the destination alone is local; then it is the source,
// with the source's port. With both ends local, or neither, the direction is kDirectionNeither and
// the destination is still reported. A text that is no address counts as not local but is handed
// back unchanged, as in the "garbage" row, where port 7 is the remote port.
TEST(ClassifyDirection, Table) {
    const auto me = local({"192.168.1.10", "fe80::1"});
    struct {
        const char *src, *dst;
        std::uint16_t sport, dport;
        const char* remote;
        std::uint8_t direction;
        std::uint16_t remote_port;
    } const cases[] = {
        {"192.168.1.10", "8.8.8.8", 50000, 443, "8.8.8.8", kDirectionOutbound, 443},
        {"8.8.8.8", "192.168.1.10", 443, 50000, "8.8.8.8", kDirectionInbound, 443},
        {"192.168.1.10", "192.168.1.10", 1, 2, "192.168.1.10", kDirectionNeither, 2},
        {"10.0.0.1", "10.0.0.2", 1, 2, "10.0.0.2", kDirectionNeither, 2},
        {"192.168.1.10", "not-an-address", 1, 2, "not-an-address", kDirectionOutbound, 2},
        {"10.0.0.1", "not-an-address", 1, 2, "not-an-address", kDirectionNeither, 2},
        {"garbage", "192.168.1.10", 7, 8, "garbage", kDirectionInbound, 7},
        {"fe80::1", "2001:db8::5", 1, 2, "2001:db8::5", kDirectionOutbound, 2},
        {"192.168.1.10 ", "8.8.8.8", 1, 2, "8.8.8.8", kDirectionNeither, 2},  // the whole text must parse
    };
    for (const auto& c : cases) {
        const auto r = classify_direction(c.src, c.dst, c.sport, c.dport, me);
        EXPECT_EQ(r.remote, c.remote) << c.src << " -> " << c.dst;
        EXPECT_EQ(r.direction, c.direction) << c.src << " -> " << c.dst;
        EXPECT_EQ(r.remote_port, c.remote_port) << c.src << " -> " << c.dst;
    }
}

TEST(AppTraffic, CountsAndFirstRecordedIdentity) {
    AppTrafficMap map;
    Payload distinct17;
    for (int i = 0; i < 17; ++i) distinct17.push_back(static_cast<std::uint8_t>(i));
    record_app_traffic(map, {.process_name = "curl",
                             .exe_path = "/usr/bin/curl",
                             .pid = 100,
                             .sent_bytes = 60,
                             .remote_addr = "8.8.8.8",
                             .remote_port = 443,
                             .payload = distinct17});
    // Same name, but another path and pid: the bytes are added to the same entry, while the path
    // and pid of the first packet must stay.
    record_app_traffic(map, {.process_name = "curl",
                             .exe_path = "/opt/other/curl",
                             .pid = 200,
                             .recv_bytes = 1500,
                             .remote_addr = "8.8.4.4",
                             .remote_port = 443,
                             .payload = Payload(16, 1)});
    record_app_traffic(map, {.process_name = "curl",
                             .pid = 300,
                             .remote_addr = "8.8.8.8",
                             .remote_port = 80});  // 0 and 0 counts as received
    record_app_traffic(map, {.process_name = "curl",
                             .pid = 300,
                             .recv_bytes = 40,
                             .remote_addr = "8.8.8.8",
                             .remote_port = 80,
                             .payload = Payload(100, 'a')});

    // Four packets went in: one sent with 60 bytes, and three received with 1500 + 0 + 40 = 1540.
    // They name two addresses and two ports, 443 and 80.
    const auto t = *map.get("curl");
    EXPECT_EQ(t.process_name, "curl");
    EXPECT_EQ(t.exe_path, "/usr/bin/curl");
    EXPECT_EQ(t.pid, 100u);
    EXPECT_EQ(t.bytes_sent, 60u);
    EXPECT_EQ(t.bytes_recv, 1540u);
    EXPECT_EQ(t.packets_sent, 1u);
    EXPECT_EQ(t.packets_recv, 3u);
    EXPECT_EQ(t.unique_dests.size(), 2u);
    EXPECT_EQ(t.ports.size(), 2u);
    ASSERT_EQ(t.entropy_samples.size(), 1u);  // 16 bytes too short, 100 equal bytes have none
    EXPECT_NEAR(t.entropy_samples[0], std::log2(17.0) / 8, 1e-6);
    EXPECT_LE(t.first_seen, t.last_seen);
}

TEST(AppTraffic, EntropyMeanSurvivesTheSampleBound) {
    AppTrafficMap map;
    AppTraffic t;
    t.entropy_samples = {};
    // With no samples the mean must be 0, not the NaN that 0 / 0 would give.
    EXPECT_EQ(entropy_average(t), 0.0F);

    // Seventeen bytes is just over the length that is too short to be sampled. Nine zeros and
    // eight ones carry nearly 1 bit a byte, and 1 / 8 is about 0.12; 256 different bytes carry the
    // full 8 bits, which gives 1.0.
    Payload low, high;
    for (int i = 0; i < 17; ++i) low.push_back(static_cast<std::uint8_t>(i % 2));  // ~0.12
    for (int i = 0; i < 256; ++i) high.push_back(static_cast<std::uint8_t>(i));    // 1.0
    float expected_sum = 0;
    std::uint64_t n = 0;
    // Runs 1000 samples past the bound, so the list can no longer hold them all while the count
    // and the mean must still cover every one.
    for (std::size_t i = 0; i < kMaxEntropySamples + 1000; ++i) {
        const auto& p = i % 3 == 0 ? high : low;
        record_app_traffic(map, {.process_name = "app",
                                 .pid = 1,
                                 .sent_bytes = 10,
                                 .remote_addr = "1.1.1.1",
                                 .remote_port = 1,
                                 .payload = p});
        // Reads back the sample just recorded, so get has to show a packet as soon as it is
        // recorded. Adding the same floats in the same order is what allows the exact comparison
        // of the means below.
        expected_sum += map.get("app")->entropy_samples.back();
        ++n;
    }
    const auto a = *map.get("app");
    EXPECT_LE(a.entropy_samples.size(), kMaxEntropySamples);
    EXPECT_EQ(a.entropy_count, n);
    EXPECT_EQ(entropy_average(a), expected_sum / static_cast<float>(n));
}

// Packets of several writers as each records them: writer w's i-th packet. Every writer counts
// some under a name of its own and most under the one name they all share, as a flood does.
struct WriterPacket {
    std::string name, addr;
    std::uint16_t port = 0;
    // One of the two is set per packet: even i fills sent, odd i fills recv, with 40 to 46 bytes.
    std::uint64_t sent = 0, recv = 0;
    Payload payload;
};
WriterPacket writer_packet(std::size_t w, std::size_t i) {
    WriterPacket p;
    // For writer 1, packet 10 goes to "app1" and packet 11 to "unknown", so four packets in five
    // meet under the shared name.
    p.name = i % 5 == 0 ? fmt::format("app{}", w) : "unknown";
    // The writer's number is the second octet, so no two writers share an address: writer 2's
    // packet 260 comes from 10.2.1.10. One writer's addresses repeat only after 250 * 250 = 62,500
    // packets. The ports, 0 to 299, are common to all writers.
    p.addr = fmt::format("10.{}.{}.{}", w, i / 250 % 250, i % 250);
    p.port = static_cast<std::uint16_t>(i % 300);
    (i % 2 == 0 ? p.sent : p.recv) = 40 + i % 7;
    // Every third packet has a payload of 17 to 66 bytes, long enough to give an entropy sample.
    if (i % 3 == 0)
        for (std::size_t b = 0; b < 17 + i % 50; ++b) p.payload.push_back(static_cast<std::uint8_t>(b * (w + 1) + i));
    return p;
}
// The fixed time keeps the clock out of the recorded entries.
void record(AppTrafficMap& map, const WriterPacket& p, std::uint32_t pid) {
    record_app_traffic(map,
                       {.process_name = p.name,
                        .exe_path = "/bin/" + p.name,
                        .pid = pid,
                        .sent_bytes = p.sent,
                        .recv_bytes = p.recv,
                        .remote_addr = p.addr,
                        .remote_port = p.port,
                        .payload = p.payload},
                       std::chrono::system_clock::time_point{std::chrono::seconds(1000)});
}

// What does not depend on the order in which the writers' packets met.
void expect_same_totals(const AppTraffic& got, const AppTraffic& want, const std::string& name) {
    EXPECT_EQ(got.process_name, want.process_name) << name;
    EXPECT_EQ(got.bytes_sent, want.bytes_sent) << name;
    EXPECT_EQ(got.bytes_recv, want.bytes_recv) << name;
    EXPECT_EQ(got.packets_sent, want.packets_sent) << name;
    EXPECT_EQ(got.packets_recv, want.packets_recv) << name;
    EXPECT_EQ(got.unique_dests.size(), want.unique_dests.size()) << name;
    // Once the set is full, which addresses got in depends on whose packets came first, so only
    // its size is compared.
    if (want.unique_dests.size() < kMaxUniqueDests) {
        EXPECT_EQ(got.unique_dests, want.unique_dests) << name;
    }
    EXPECT_EQ(got.ports, want.ports) << name;
    EXPECT_EQ(got.entropy_count, want.entropy_count) << name;
    // Past the bound, which samples are the newest depends on the order.
    EXPECT_EQ(got.entropy_samples.size(), want.entropy_samples.size()) << name;
    // Up to the bound every sample is kept, but threads interleave them differently, so both lists
    // are sorted first. The values themselves must match exactly.
    if (want.entropy_count <= kMaxEntropySamples) {
        auto a = got.entropy_samples, b = want.entropy_samples;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b) << name;
    }
    // Float addition rounds differently in another order, so the means may differ slightly.
    EXPECT_NEAR(entropy_average(got), entropy_average(want), 1e-4) << name;
}

// Writers on threads of their own, each through its buffer, against the same packets recorded one
// at a time on one thread: a read sees every packet recorded before it, whether its writer has
// ended or still runs with packets it has not merged, and the totals are those of one map.
TEST(AppTrafficWriters, ReadsSeeWhatEveryWriterRecordedAndTheTotalsOfOneMap) {
    struct {
        const char* what;
        std::size_t writers, packets;
    } const cases[] = {
        {"fewer packets than a merge takes", 4, AppTrafficMap::kMergeFrames / 3},
        {"several merges each", 3, AppTrafficMap::kMergeFrames * 3 + 17},
        {"the shared address set fills", 4, kMaxUniqueDests / 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AppTrafficMap reference;
        for (std::size_t w = 0; w < c.writers; ++w)
            for (std::size_t i = 0; i < c.packets; ++i) record(reference, writer_packet(w, i), 7);

        AppTrafficMap map;
        std::latch recorded(static_cast<std::ptrdiff_t>(c.writers)), release(1);
        std::vector<std::thread> threads;
        for (std::size_t w = 0; w < c.writers; ++w) {
            // The writer's number is captured by value, because the loop changes w while the
            // threads run.
            threads.emplace_back([&, w] {
                for (std::size_t i = 0; i < c.packets; ++i) record(map, writer_packet(w, i), 7);
                recorded.count_down();
                // The odd writers stay, holding what they have not merged, until the reads are done.
                if (w % 2 == 1) release.wait();
            });
        }
        // Once the latch opens, every record call has returned, so the reads below must see all
        // the packets. Joining the even writers then leaves both kinds to read from: threads that
        // have ended and threads still alive.
        recorded.wait();
        for (std::size_t w = 0; w < c.writers; w += 2) threads[w].join();

        const auto want = reference.snapshot();
        // One entry per writer plus the shared "unknown", so four writers give five.
        ASSERT_EQ(map.size(), want.size());
        for (const auto& [name, totals] : want) {
            const auto got = map.get(name);
            ASSERT_TRUE(got) << name;
            expect_same_totals(*got, totals, name);
        }
        // The throughput events read the same sums.
        std::uint64_t sent = 0;
        map.for_each([&](const std::string&, const AppTraffic& t) { sent += t.bytes_sent; });
        std::uint64_t want_sent = 0;
        for (const auto& [name, totals] : want) want_sent += totals.bytes_sent;
        EXPECT_EQ(sent, want_sent);
        // The odd writers wait on this latch, so joining them before it opens would hang.
        release.count_down();
        for (std::size_t w = 1; w < c.writers; w += 2) threads[w].join();
    }
}

// One writer's samples keep their order within the merged list, and one writer alone gives
// exactly the list, the float sum and the first and last packets' figures of one map.
TEST(AppTrafficWriters, OneWritersSamplesKeepTheirOrder) {
    AppTrafficMap map;
    std::vector<float> written;
    std::uint32_t first_pid = 0;
    std::thread writer([&] {
        for (std::size_t i = 0; i < AppTrafficMap::kMergeFrames * 2 + 5; ++i) {
            const auto p = writer_packet(1, i);
            // Only the shared name is recorded here, so the expected list and the entry cover the
            // same packets.
            if (p.name != "unknown") continue;
            record(map, p, static_cast<std::uint32_t>(i + 1));
            // Pids are i + 1 and so never 0, which leaves 0 free to mean that none was recorded
            // yet. Packet 0 goes to "app1", so the first pid is 2.
            if (first_pid == 0) first_pid = static_cast<std::uint32_t>(i + 1);
            const float h = models::payload_entropy(p.payload);
            if (h > 0) written.push_back(h);
        }
    });
    // After the join, written and first_pid can be read here without a lock.
    writer.join();
    const auto t = *map.get("unknown");
    EXPECT_EQ(t.pid, first_pid);
    EXPECT_EQ(t.exe_path, "/bin/unknown");
    EXPECT_EQ(t.entropy_samples, written);
    float sum = 0;
    for (const float h : written) sum += h;
    EXPECT_EQ(t.entropy_sum, sum);
}

// A thread that writes to two maps by turns keeps each map's packets in that map.
TEST(AppTrafficWriters, OneThreadTwoMaps) {
    AppTrafficMap a, b;
    for (int i = 0; i < 10; ++i) {
        // Packets 1 and 2 both carry the name "unknown". Map a gets packet 1 in five of the ten
        // rounds and packet 2 in all ten, which makes 15; map b gets the other 5.
        record(i % 2 == 0 ? a : b, writer_packet(0, 1), 1);
        record(a, writer_packet(0, 2), 1);
    }
    EXPECT_EQ(a.get("unknown")->packets_sent + a.get("unknown")->packets_recv, 15u);
    EXPECT_EQ(b.get("unknown")->packets_sent + b.get("unknown")->packets_recv, 5u);
}

TEST(ThroughputMeter, RatesFromGrowth) {
    AppTrafficMap map;
    ThroughputMeter meter;
    EXPECT_FALSE(meter.tick(map)) << "the first tick only sets the baseline";
    // Nothing was recorded since the baseline, so this tick has a result and both rates are 0.
    auto r = meter.tick(map);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->up, 0u);
    EXPECT_EQ(r->down, 0u);

    record_app_traffic(map,
                       {.process_name = "a", .pid = 1, .sent_bytes = 5000, .remote_addr = "1.1.1.1", .remote_port = 1});
    record_app_traffic(map, {.process_name = "b",
                             .pid = 2,
                             .recv_bytes = 12000,
                             .remote_addr = "1.1.1.1",
                             .remote_port = 1});  // created during the period
    // The rates are the growth divided by five: 5000 / 5 = 1000 up and 12000 / 5 = 2400 down. An
    // application first seen since the last tick counts with its whole total.
    r = meter.tick(map);
    EXPECT_EQ(r->up, 1000u);
    EXPECT_EQ(r->down, 2400u);

    record_app_traffic(map,
                       {.process_name = "a", .pid = 1, .sent_bytes = 4, .remote_addr = "1.1.1.1", .remote_port = 1});
    // Only the 4 new bytes count here, not the 5004 in the entry, so the meter must have moved its
    // baseline on at the tick before.
    r = meter.tick(map);
    EXPECT_EQ(r->up, 0u);  // 0.8 truncated
}

}  // namespace
}  // namespace corvantide::capture
