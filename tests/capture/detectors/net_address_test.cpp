/*
 * Checks how address text is parsed and which addresses count as public. One table of addresses
 * runs through the text form, the parsed address and the raw IPv4 or IPv6 value, so a range
 * changed in one form but not in the others fails here.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "capture/detectors/net_address.hpp"
#include "capture/detectors/process_lists.hpp"
#include "capture/detectors/suppression.hpp"

namespace corvantide::capture::detectors {
namespace {

using models::ThreatCategory;

TEST(NetAddress, StrictIpv4Parsing) {
    // The first number lands in the highest byte, so address ranges can be compared as plain
    // integers.
    EXPECT_EQ(parse_ipv4("1.2.3.4"), 0x01020304u);
    EXPECT_EQ(parse_ipv4("255.255.255.255"), 0xFFFFFFFFu);
    for (std::string_view bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.256", "1.2.3.4 ", " 1.2.3.4", "1..3.4",
                                 "a.b.c.d", "1.2.3.4/24", "1234.1.1.1"}) {
        EXPECT_FALSE(parse_ipv4(bad)) << bad;
    }
}

// The numeric test must classify every address as the text test does, edges of each range
// included; IPv4-mapped IPv6 addresses count as IPv6, as their text parses.
TEST(NetAddress, PublicAddressTextAndValueAgree) {
    struct Case {
        std::string_view text;
        bool is_public;
    };
    const Case cases[] = {
        {"0.0.0.0", false},
        {"0.0.0.1", true},
        {"9.255.255.255", true},
        {"10.0.0.0", false},
        {"10.255.255.255", false},
        {"11.0.0.0", true},
        {"126.255.255.255", true},
        {"127.0.0.0", false},
        {"127.255.255.255", false},
        {"128.0.0.0", true},
        {"169.253.255.255", true},
        {"169.254.0.0", false},
        {"169.254.255.255", false},
        {"169.255.0.0", true},
        {"172.15.255.255", true},
        {"172.16.0.0", false},
        {"172.31.255.255", false},
        {"172.32.0.0", true},
        {"192.167.255.255", true},
        {"192.168.0.0", false},
        {"192.168.255.255", false},
        {"192.169.0.0", true},
        {"100.64.0.1", true},
        {"223.255.255.255", true},
        {"224.0.0.0", false},
        {"239.255.255.255", false},
        {"240.0.0.0", true},
        {"255.255.255.254", true},
        {"255.255.255.255", false},
        {"8.8.8.8", true},
        {"::", false},
        {"::1", false},
        {"::2", true},
        {"ff00::", false},
        {"ff02::1", false},
        {"feff:ffff::1", true},
        {"fe80::1", true},
        {"fc00::1", true},
        {"2001:db8::1", true},
        {"::ffff:10.0.0.1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:0.0.0.0", true},
        {"::ffff:255.255.255.255", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_public_address(c.text), c.is_public) << c.text;
        const auto address = platform::IpAddress::parse(c.text);
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(is_public_address(*address), c.is_public) << c.text;
        if (address->is_v4()) {
            EXPECT_EQ(is_public_ipv4(*parse_ipv4(c.text)), c.is_public) << c.text;
        } else {
            EXPECT_EQ(is_public_ipv6(*parse_ipv6(c.text)), c.is_public) << c.text;
        }
    }
    // Text that does not parse is not public, and a leading zero is enough to make it fail.
    EXPECT_FALSE(is_public_address(std::string_view("bogus")));
    EXPECT_FALSE(is_public_address(std::string_view("08.8.8.8")));
}

}  // namespace
}  // namespace corvantide::capture::detectors
