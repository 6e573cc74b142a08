#include <gtest/gtest.h>

#include <cmath>

#include "capture/direction.hpp"
#include "capture/traffic_aggregates.hpp"

namespace corvantide::capture {
namespace {

using Payload = std::vector<std::uint8_t>;

LocalAddrs local(std::initializer_list<const char*> texts) {
    LocalAddrs out;
    for (const char* t : texts) out.insert(*platform::IpAddress::parse(t));
    return out;
}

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
    EXPECT_EQ(entropy_average(t), 0.0F);

    Payload low, high;
    for (int i = 0; i < 17; ++i) low.push_back(static_cast<std::uint8_t>(i % 2));  // ~0.12
    for (int i = 0; i < 256; ++i) high.push_back(static_cast<std::uint8_t>(i));    // 1.0
    float expected_sum = 0;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kMaxEntropySamples + 1000; ++i) {
        const auto& p = i % 3 == 0 ? high : low;
        record_app_traffic(map, {.process_name = "app",
                                 .pid = 1,
                                 .sent_bytes = 10,
                                 .remote_addr = "1.1.1.1",
                                 .remote_port = 1,
                                 .payload = p});
        expected_sum += map.get("app")->entropy_samples.back();
        ++n;
    }
    const auto a = *map.get("app");
    EXPECT_LE(a.entropy_samples.size(), kMaxEntropySamples);
    EXPECT_EQ(a.entropy_count, n);
    EXPECT_EQ(entropy_average(a), expected_sum / static_cast<float>(n));
}

TEST(ThroughputMeter, RatesFromGrowth) {
    AppTrafficMap map;
    ThroughputMeter meter;
    EXPECT_FALSE(meter.tick(map)) << "the first tick only sets the baseline";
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
    r = meter.tick(map);
    EXPECT_EQ(r->up, 1000u);
    EXPECT_EQ(r->down, 2400u);

    record_app_traffic(map,
                       {.process_name = "a", .pid = 1, .sent_bytes = 4, .remote_addr = "1.1.1.1", .remote_port = 1});
    r = meter.tick(map);
    EXPECT_EQ(r->up, 0u);  // 0.8 truncated
}

}  // namespace
}  // namespace corvantide::capture
