/*
 * Checks how tracert-style text becomes hops, from single lines to whole outputs, and how hops are
 * written as JSON. The suite shares one GeoIp over two small databases written at set-up, and the
 * parser takes country and AS data for public addresses from it. Linux traceroute output is first
 * turned into the tracert form and then goes through the same parser. Expected hops are built by
 * small helpers and compared with the parser's result as whole values.
 */
#include "traceroute/tracert_parser.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "platform/linux/traceroute_command.hpp"
#include "support/mmdb_writer.hpp"
#include "support/paths.hpp"
#include "threat_intel/geoip.hpp"

namespace corvantide::traceroute {
namespace {

using models::TracerouteHop;

class TracertParser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        std::string error;
        const auto country = (dir_->path() / "country.mmdb").string();
        const auto asn = (dir_->path() / "asn.mmdb").string();
        ASSERT_TRUE(test::write_mmdb(country, "GeoLite2-Country", R"(
$tr->insert_network("8.8.8.0/24", {country=>{iso_code=>"US",names=>{en=>"United States"}}});
$tr->insert_network("10.0.0.0/8", {country=>{iso_code=>"ZZ",names=>{en=>"Private"}}});
$tr->insert_network("2a00:1450::/32", {country=>{iso_code=>"NL",names=>{en=>"Netherlands"}}});
)",
                                     &error))
            << error;
        ASSERT_TRUE(test::write_mmdb(asn, "GeoLite2-ASN", R"(
$tr->insert_network("8.8.8.0/24", {autonomous_system_number=>15169,autonomous_system_organization=>"GOOGLE"});
$tr->insert_network("10.0.0.0/8", {autonomous_system_number=>64512,autonomous_system_organization=>"PRIVATE"});
)",
                                     &error))
            << error;
        geoip_ = new threat_intel::GeoIp(threat_intel::geoip_open(country), threat_intel::geoip_open(asn), nullptr,
                                         std::nullopt);
    }
    // Deleting a null pointer does nothing, so this also works when a failed assertion ended
    // set-up before geoip_ was assigned. The GeoIp goes before the directory that holds its
    // database files.
    static void TearDownTestSuite() {
        delete geoip_;
        delete dir_;
    }
    // Static because GoogleTest makes a new fixture object for each test, while these must last
    // for the whole suite.
    static test::TempDir* dir_;
    static threat_intel::GeoIp* geoip_;
};
test::TempDir* TracertParser::dir_ = nullptr;
threat_intel::GeoIp* TracertParser::geoip_ = nullptr;

// Leaves country and AS unset, which is what a private address or one unknown to the databases
// must give.
TracerouteHop hop(int index, std::string ip, std::optional<double> rtt) {
    TracerouteHop h;
    h.hop_index = index;
    h.hop_ip = std::move(ip);
    h.rtt_ms = rtt;
    return h;
}

TracerouteHop google(int index, std::string ip, std::optional<double> rtt) {
    TracerouteHop h = hop(index, std::move(ip), rtt);
    h.country_code = "US";
    h.asn = "15169";
    h.asn_org = "GOOGLE";
    return h;
}

// A line gives a hop only if it starts with a usable index and holds a strict address. A missing
// time does not drop the hop. The unit must be attached for a time to count: "<1ms" gives 1, "<1
// ms" gives none, and a bare "<ms" gives 0.5.
TEST_F(TracertParser, LinesOfTheToolsOutput) {
    struct Case {
        std::string line;
        std::optional<TracerouteHop> want;
    };
    // Only the country database covers 2a00:1450::/32, so the AS fields stay unset.
    TracerouteHop ipv6 = hop(6, "2a00:1450::1", 30);
    ipv6.country_code = "NL";
    // An index may carry one sign or a trailing dot, as in "+13" and "5.", but "++1" and
    // 99999999999, too large for a 32-bit int, are refused. No-break and ideographic spaces
    // separate words like plain ones. "::1:" loses its outer colons and leaves "1", which is no
    // address. The last literal is split because "\xff5" would be read as one hex escape.
    const std::vector<Case> cases = {
        {"  1    <1 ms    <1 ms    <1 ms  192.168.1.1", hop(1, "192.168.1.1", std::nullopt)},
        {"1 <1ms <1ms <1ms 192.168.1.1", hop(1, "192.168.1.1", 1)},
        // The unit as a word of its own gives no time; a public address is located.
        {"4 12 ms 11 ms 12 ms 8.8.8.8", google(4, "8.8.8.8", std::nullopt)},
        {"3 * * * Request timed out.", std::nullopt},
        {"2 9ms gateway.local [10.0.0.1]", hop(2, "10.0.0.1", 9)},
        {"5. 3ms 8.8.8.4", google(5, "8.8.8.4", 3)},
        {"  7  *  2.5ms  *  8.8.8.9\r", google(7, "8.8.8.9", 2.5)},
        {"6 30ms [2a00:1450::1]", ipv6},
        // Leading and trailing colons are stripped with the brackets; what remains is no longer an address.
        {"8 1ms ::1:", std::nullopt},
        {"9 1ms :fe80::1", hop(9, "fe80::1", 1)},
        {"10 <ms 172.16.5.4", hop(10, "172.16.5.4", 0.5)},
        {"11 1msms 172.31.255.255", hop(11, "172.31.255.255", 1)},
        // 172.32/16 is outside the private block and is looked up (the fixture knows nothing of it).
        {"12 1ms 172.32.0.1", hop(12, "172.32.0.1", 1)},
        {"+13 1ms 127.0.0.1", hop(13, "127.0.0.1", 1)},
        {"-1 1ms 169.254.0.1", hop(-1, "169.254.0.1", 1)},
        {"14\u00A0\u00A02ms\u3000fd00::5", hop(14, "fd00::5", 2)},
        // Header, closing line and garbage.
        {"Tracing route to 8.8.8.8 over a maximum of 10 hops", std::nullopt},
        {"Trace complete.", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1 2 3 4", std::nullopt},
        {"99999999999 1ms 8.8.8.8", std::nullopt},
        {"++1 1ms 8.8.8.8", std::nullopt},
        {"x1 1ms 8.8.8.8", std::nullopt},
        // Strict addresses only: the short forms inet_aton would take are not hops.
        {"1 1ms 12", std::nullopt},
        {"1 1ms 10.1", std::nullopt},
        {"1 1ms 010.0.0.1", std::nullopt},
        {"1 1ms 8.8.8.8%eth0", std::nullopt},
        {"\xff\xfe 1ms 8.8.8.8", std::nullopt},
        {"2 \xff"
         "5ms 10.0.0.2",
         hop(2, "10.0.0.2", std::nullopt)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_tracert_line(c.line, *geoip_), c.want) << c.line;
    }
}

// The timed-out line does have an index, but without an address it gives no hop either.
TEST_F(TracertParser, HeaderAndClosingLinesAloneGiveNoHop) {
    const std::string out =
        "\r\nTracing route to 8.8.8.8 over a maximum of 10 hops\r\n\r\n  1    *    *    *     Request timed out.\r\n"
        "\r\nTrace complete.\r\n";
    EXPECT_TRUE(parse_tracert_output(out, *geoip_).empty());
}

// What the Linux tool prints, through the form it is handed over in, to the hops: the contract between
// the platform's stand-in and this reader.
TEST_F(TracertParser, TracerouteOutputReachesTheParserWithItsTimes) {
    // Hop 2 got no reply and is dropped, yet the later hops keep their own numbers, giving 1, 3,
    // 4, 5. A lost probe does not hide the time of the next one, so hop 3 gets 1.25. Hop 5 was
    // answered by two addresses, and the first one is kept with its 3 ms.
    const std::string out =
        "traceroute to 8.8.8.8 (8.8.8.8), 10 hops max, 60 byte packets\n"
        " 1  192.168.1.1  0.572 ms  0.011 ms  0.007 ms\n"
        " 2  * * *\n"
        " 3  * 10.0.0.1  1.250 ms  1.100 ms\n"
        " 4  8.8.8.8  9.001 ms !H  8.500 ms !H  8.000 ms !H\n"
        " 5  10.0.0.2  3.000 ms 10.0.0.3  4.000 ms  5.000 ms\n";
    const auto hops = parse_tracert_output(platform::linux_impl::tracert_lines(out, false), *geoip_);
    const std::vector<TracerouteHop> want = {hop(1, "192.168.1.1", 0.572), hop(3, "10.0.0.1", 1.25),
                                             google(4, "8.8.8.8", 9.001), hop(5, "10.0.0.2", 3)};
    EXPECT_EQ(hops, want);
}

TEST(TracerouteHopJson, KeysInByteOrderAndAbsentValuesNull) {
    TracerouteHop full = hop(1, "8.8.8.8", 1.5);
    full.country_code = "US";
    full.asn = "15169";
    full.asn_org = "GOOGLE";
    TracerouteHop bare;
    bare.hop_index = 2;
    // JSON has no number for infinity, so it must come out as null, just like an absent value.
    bare.rtt_ms = std::numeric_limits<double>::infinity();
    const std::vector<TracerouteHop> hops = {full, bare};
    // Comparing the text rather than parsed values also pins the key order and the form of the
    // numbers, such as 1.5.
    EXPECT_EQ(json::to_text(models::traceroute_hops_to_json(hops)),
              R"([{"asn":"15169","asn_org":"GOOGLE","city":null,"country_code":"US","hop_index":1,"hop_ip":"8.8.8.8",)"
              R"("latitude":null,"longitude":null,"rtt_ms":1.5},{"asn":null,"asn_org":null,"city":null,)"
              R"("country_code":null,"hop_index":2,"hop_ip":null,"latitude":null,"longitude":null,"rtt_ms":null}])");
    EXPECT_EQ(json::to_text(models::traceroute_hops_to_json({})), "[]");
}

}  // namespace
}  // namespace corvantide::traceroute
