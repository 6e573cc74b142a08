/*
 * Checks how VPN address lists are downloaded, parsed, searched and cached. Lists reach the object
 * in two ways: refresh() fetches them from a fake server, and install() sets them directly when a
 * test needs exact contents. Lookups take the time as an argument, so the tests move through the
 * cache's lifetime without sleeping. A second lookup path for packets must give the same answers
 * without using that cache.
 */
#include "threat_intel/vpn_intel.hpp"

#include <gtest/gtest.h>

#include "core/blocking_pool.hpp"
#include "platform/ip_address.hpp"
#include "fakes/http_server.hpp"
#include "support/async_run.hpp"

namespace corvantide::threat_intel {
namespace {

using boost::asio::ip::make_address;
using test::FakeHttpServer;
using test::FakeResponse;

// The text must be a valid IPv4 address, because the parse result is dereferenced unchecked.
std::uint32_t vpn_ip(const char* text) { return *parse_ipv4(text); }

class VpnIntelTest : public ::testing::Test {
protected:
    // The order of these members matters: the VPN object is built from the pool and the server's
    // URLs, so both must exist before it and outlive it.
    FakeHttpServer server;
    core::BlockingPool pool{2};
    VpnIntel vpn{pool, VpnUrls{server.url("/x4b.txt"), server.url("/agg.txt")}};
    // A fixed base time an hour ahead of the real clock; tests add seconds to it to age cached
    // answers.
    VpnIntel::Clock::time_point t0 = VpnIntel::Clock::now() + std::chrono::hours(1);

    void refresh() { test::run_async(vpn.refresh()); }
};

TEST_F(VpnIntelTest, SingleAddressesWinOverRangesAndEarliestRangeWins) {
    server.set("/x4b.txt", FakeResponse::ok("# ranges\n198.51.100.0/24\r\n198.51.100.128/25\n203.0.113.9\n"
                                            "10.0.0.0/8\nnot a range\n"));
    server.set("/agg.txt", FakeResponse::ok("10.1.1.1\n10.1.1.1\n203.0.113.0/24\n 192.0.2.7 \n"));
    refresh();
    EXPECT_EQ(vpn.range_count(), 3u);
    EXPECT_EQ(vpn.exact_count(), 2u);
    EXPECT_TRUE(vpn.last_refresh());

    const auto agg = vpn.check_v4(vpn_ip("10.1.1.1"), t0);
    ASSERT_TRUE(agg);
    EXPECT_EQ(*agg, (VpnMatch{"Commercial VPN", "tolvar/vpn_ip", "10.1.1.1", 80}));
    const auto range = vpn.check_v4(vpn_ip("198.51.100.200"), t0);
    ASSERT_TRUE(range);
    EXPECT_EQ(*range, (VpnMatch{"X4BNet VPN", "X4BNet/output/vpn", "198.51.100.0/24", 100}));
    EXPECT_EQ(vpn.check_v4(vpn_ip("192.0.2.7"), t0)->matched, "192.0.2.7");
    // Both files mention this address, one as a bare address among ranges and the other through a
    // /24 among addresses, and neither line was accepted.
    EXPECT_FALSE(vpn.check_v4(vpn_ip("203.0.113.9"), t0));
    EXPECT_FALSE(vpn.check_v4(vpn_ip("11.0.0.1"), t0));
    EXPECT_FALSE(vpn.check_ip(make_address("2001:db8::1")));
}

TEST_F(VpnIntelTest, NegativeAnswersAreCachedUntilTheNextRefresh) {
    const std::pair<Ipv4Network, VpnMatch> ten{*parse_ipv4_network("10.0.0.0/8"),
                                               VpnMatch{"X4BNet VPN", "X4BNet/output/vpn", "10.0.0.0/8", 100}};
    // Before the first refresh every answer is none, and that none is cached like any answer.
    EXPECT_FALSE(vpn.check_v4(vpn_ip("10.0.0.1"), t0));
    EXPECT_FALSE(vpn.check_ip(make_address("2001:db8::1")));
    EXPECT_EQ(vpn.cache_size(), 1u) << "IPv6 addresses are never cached";

    vpn.install({ten}, {}, t0);
    EXPECT_EQ(vpn.cache_size(), 0u);
    EXPECT_TRUE(vpn.check_v4(vpn_ip("10.0.0.1"), t0 + std::chrono::seconds(1)));
    // 59 and 61 seconds lie on either side of a minute, and the answer has to be the same on both.
    EXPECT_TRUE(vpn.check_v4(vpn_ip("10.0.0.1"), t0 + std::chrono::seconds(59)));
    EXPECT_TRUE(vpn.check_v4(vpn_ip("10.0.0.1"), t0 + std::chrono::seconds(61)));
    EXPECT_TRUE(
        vpn.check_v4(vpn_ip("10.0.0.1"), t0 - std::chrono::seconds(5)));  // a stored time after now counts as 0 s
    // Repeated lookups of one address reuse a single cache entry.
    EXPECT_EQ(vpn.cache_size(), 1u);
}

// The per-packet check asks the lists directly: the same answers as the cached check, the new
// lists right after an install, nothing for IPv6 or IPv4-mapped IPv6, and the cache untouched.
TEST_F(VpnIntelTest, PerPacketCheckAgreesWithCachedCheck) {
    const auto net = [](const char* text, const char* line) {
        return std::pair<Ipv4Network, VpnMatch>{*parse_ipv4_network(text),
                                                VpnMatch{"X4BNet VPN", "X4BNet/output/vpn", line, 100}};
    };
    std::unordered_map<std::uint32_t, VpnMatch> exact{
        {vpn_ip("198.51.100.9"), VpnMatch{"Commercial VPN", "tolvar/vpn_ip", "198.51.100.9", 80}}};
    // Ranges that overlap, plus a /32, so that the addresses below can probe the first and last
    // address of a range, its direct neighbours and a range of just one address.
    vpn.install({net("198.51.100.0/24", "198.51.100.0/24"), net("198.51.100.128/25", "198.51.100.128/25"),
                 net("203.0.113.0/32", "203.0.113.0/32")},
                std::move(exact), t0);
    // Parses IPv6 text too, which the two checks for unsupported addresses rely on.
    const auto v4 = [](const char* text) { return *platform::IpAddress::parse(text); };
    for (const char* a : {"198.51.100.9", "198.51.100.0", "198.51.100.255", "198.51.100.200", "198.51.99.255",
                          "198.51.101.0", "203.0.113.0", "203.0.113.1", "203.0.112.255"}) {
        // Two empty results also compare equal, so the next two checks pin down which entry must
        // be found.
        EXPECT_EQ(vpn.check_per_packet(v4(a)), vpn.check_v4(vpn_ip(a), t0)) << a;
    }
    EXPECT_EQ(vpn.check_per_packet(v4("198.51.100.200"))->matched, "198.51.100.0/24");
    EXPECT_EQ(vpn.check_per_packet(v4("198.51.100.9"))->provider, "Commercial VPN");
    EXPECT_FALSE(vpn.check_per_packet(v4("::ffff:198.51.100.9")));
    EXPECT_FALSE(vpn.check_per_packet(v4("2001:db8::1")));

    vpn.install({}, {}, t0);
    // Read after the install, so that any change can only come from the per-packet check.
    const std::size_t cached = vpn.cache_size();
    EXPECT_FALSE(vpn.check_per_packet(v4("198.51.100.9")));
    EXPECT_EQ(vpn.cache_size(), cached);
}

TEST_F(VpnIntelTest, FailedDownloadsInstallEmptyLists) {
    // Starts with a non-empty list, so the zero counts below prove that the failed refresh
    // replaced it instead of keeping it.
    vpn.install({{*parse_ipv4_network("10.0.0.0/8"), VpnMatch{"X4BNet VPN", "X4BNet/output/vpn", "10.0.0.0/8", 100}}},
                {}, t0);
    server.set("/x4b.txt", FakeResponse::with_status(500));
    refresh();  // the address list answers 404
    EXPECT_EQ(vpn.range_count(), 0u);
    EXPECT_EQ(vpn.exact_count(), 0u);
    EXPECT_FALSE(vpn.check_v4(vpn_ip("10.0.0.1"), t0));
    EXPECT_EQ(server.requests_for("/x4b.txt").at(0).header("User-Agent"), "Corvantide-Agent/0.1");
}

}  // namespace
}  // namespace corvantide::threat_intel
