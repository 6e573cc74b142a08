/*
 * Pins down which adapter of a list is picked for capture, which addresses then count as its own,
 * and the texts that describe it. Every adapter is built in memory by one helper, so the results
 * do not depend on the machine's real network. The tests share no state and can run in any order.
 */
#include "capture/interface_choice.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace corvantide::capture {
namespace {

using platform::IpAddress;
using platform::NetworkInterface;

NetworkInterface listed_iface(const char* name, std::vector<const char*> networks,
                              std::uint32_t flags = NetworkInterface::kFlagUp) {
    NetworkInterface f;
    f.name = name;
    f.flags = flags;
    for (const char* n : networks) {
        std::string text(n);
        auto slash = text.find('/');
        f.networks.push_back(
            {*IpAddress::parse(text.substr(0, slash)), static_cast<std::uint8_t>(std::stoi(text.substr(slash + 1)))});
    }
    return f;
}

constexpr auto kLoop = NetworkInterface::kFlagUp | NetworkInterface::kFlagLoopback;

TEST(InterfaceChoice, RulesInOrder) {
    struct Case {
        const char* name;
        std::vector<NetworkInterface> list;
        // Position in the list, not a name; nullopt when no adapter may be chosen.
        std::optional<std::size_t> chosen;
    };
    const Case cases[] = {
        {"usable address beats link-local",
         {listed_iface("lo", {"127.0.0.1/8"}, kLoop), listed_iface("eth0", {"169.254.10.20/16"}),
          listed_iface("eth1", {"192.168.1.20/24"})},
         2},
        {"link-local beats no network", {listed_iface("eth0", {"169.254.10.20/16"}), listed_iface("eth1", {})}, 0},
        {"any non-loopback beats loopback", {listed_iface("lo", {"127.0.0.1/8"}, kLoop), listed_iface("eth0", {})}, 1},
        {"only loopbacks", {listed_iface("lo", {"127.0.0.1/8"}, kLoop), listed_iface("lo2", {}, kLoop)}, std::nullopt},
        {"empty list", {}, std::nullopt},
        {"IPv6 link-local qualifies", {listed_iface("eth0", {"0.0.0.0/0"}), listed_iface("eth1", {"fe80::1/64"})}, 1},
        {"down adapter chosen first",
         {listed_iface("eth0", {"10.0.0.5/8"}, 0), listed_iface("eth1", {"10.0.0.6/8"})},
         0},
        {":: and ::1 are not usable",
         {listed_iface("a", {"::/0", "::1/128"}), listed_iface("b", {"2001:db8::5/64"})},
         1},
        {"earliest within a rule", {listed_iface("a", {"10.0.0.1/8"}), listed_iface("b", {"10.0.0.2/8"})}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_capture_interface(c.list), c.chosen) << c.name;
    }
}

TEST(InterfaceChoice, LocalAddressesAreTheChosenInterfacesOnly) {
    // The same IPv4 address appears with two prefix lengths; the prefix is not part of an address,
    // so three networks give two addresses.
    const auto f = listed_iface("eth0", {"192.168.1.20/24", "fe80::1c2d:3e4f:5a6b:7c8d/64", "192.168.1.20/16"});
    const auto local = local_addresses(f);
    EXPECT_EQ(local.size(), 2u);
    EXPECT_EQ(addresses_text(local), "{192.168.1.20, fe80::1c2d:3e4f:5a6b:7c8d}");
    EXPECT_FALSE(local.contains(*IpAddress::parse("127.0.0.1")));
}

TEST(InterfaceChoice, NetworksAndRecordTexts) {
    auto f = listed_iface("eth0", {"192.168.1.20/24", "fe80::1/64"});
    f.description = "Intel";
    f.index = 3;
    f.hardware_address = platform::MacAddress{0xaa, 0xbb, 0xcc, 0, 1, 2};
    EXPECT_EQ(platform::networks_text(f.networks), "[192.168.1.20/24, fe80::1/64]");
    EXPECT_EQ(platform::interface_listing_line(f),
              "  - eth0 (up=true, loopback=false, ips=[192.168.1.20/24, fe80::1/64])");
    const auto record = platform::interface_record_text(f);
    // Each part is searched for by itself, which leaves the record's layout free to change.
    for (const char* part : {"eth0", "Intel", "3", "aa:bb:cc:00:01:02", "[192.168.1.20/24, fe80::1/64]", "flags: 1"})
        EXPECT_NE(record.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace corvantide::capture
