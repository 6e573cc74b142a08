/*
 * Table-driven checks of the firewall code that works on plain text: reading a rule listing,
 * bringing block targets into canonical form, and taking a program's file name from its path. The
 * inputs are strings, so no firewall is needed. A loop runs each table and names the current case
 * in the failure message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firewall/targets.hpp"
#include "firewall/windows_rules.hpp"

namespace corvantide::firewall {
namespace {

using Rule = WindowsFirewallRule;

TEST(RuleListing, ReadsEveryShapeTheListingCanTake) {
    // What an element without a single usable member becomes: an enabled outbound block with no
    // name, kind or target.
    const Rule unnamed{"", "out", "block", true, "", ""};
    const struct {
        const char* what;
        std::string output;
        std::vector<Rule> rules;
    } cases[] = {
        {"nothing matched", "", {}},
        {"blank output", " \r\n\t", {}},
        {"not JSON", "Get-NetFirewallRule : access denied", {}},
        {"JSON of another kind", "42", {}},
        {"one rule as a bare object",
         R"({"DisplayName":"Corvantide-Block-IP-203.0.113.9","Direction":2,"Action":4,"Enabled":1,"Description":"x"})",
         {{"Corvantide-Block-IP-203.0.113.9", "out", "block", true, "ip", "203.0.113.9"}}},
        {"disabled, inbound, allowing",
         R"([{"DisplayName":"Corvantide-Block-Program-app.exe","Direction":1,"Action":2,"Enabled":2}])",
         {{"Corvantide-Block-Program-app.exe", "in", "allow", false, "program", "app.exe"}}},
        {"prefix with nothing after it",
         R"({"DisplayName":"Corvantide-Block-IP-"})",
         {{"Corvantide-Block-IP-", "out", "block", true, "ip", ""}}},
        {"an agent name of neither kind",
         R"({"DisplayName":"Corvantide-Manual"})",
         {{"Corvantide-Manual", "out", "block", true, "", ""}}},
        {"prefixes compare case-sensitively",
         R"({"DisplayName":"corvantide-block-ip-1.2.3.4"})",
         {{"corvantide-block-ip-1.2.3.4", "out", "block", true, "", ""}}},
        {"null name and nothing else", R"({"DisplayName":null})", {unnamed}},
        // Members of another type or form count as absent; no element is dropped.
        {"odd members and elements",
         R"([{"DisplayName":7,"Direction":1.0,"Action":"Block","Enabled":true},"text",null,{"Action":4e0,"Enabled":1e0}])",
         {unnamed, unnamed, unnamed, unnamed}},
        {"an integer beyond 64 bits is no integer",
         R"({"Action":18446744073709551616,"Enabled":99999999999999999999})",
         {unnamed}},
        {"invalid UTF-8 is replaced, not refused",
         "[{\"DisplayName\":\"Corvantide-\xff\"}]",
         {{"Corvantide-\xEF\xBF\xBD", "out", "block", true, "", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_rule_listing(c.output), c.rules);
    }
}

TEST(BlockTargets, AreWrittenInOneCanonicalForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"198.18.0.2", "198.18.0.2"},
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"10.1.2.3/8", "10.0.0.0/8"},
        {"198.18.0.2/32", "198.18.0.2/32"},
        {"198.18.0.0/023", "198.18.0.0/23"},
        {"2001:0DB8:0000::1", "2001:db8::1"},
        {"2001:db8::1/48", "2001:db8::/48"},
        // An IPv4-mapped address names IPv4 traffic, which only an IPv4 rule matches.
        {"::ffff:198.18.0.2", "198.18.0.2"},
        {"::FFFF:C612:4D01", "198.18.77.1"},
        {"::ffff:198.18.7.9/112", "198.18.0.0/16"},
        {"::ffff:198.18.0.2/128", "198.18.0.2/32"},
        // Wider than the mapped block: an IPv6 network, as written.
        {"::ffff:198.18.0.2/64", "::/64"},
        {"::198.18.0.2", "::c612:2"},
        {"127.0.0.1", "127.0.0.1"},
    };
    for (const auto& [text, canonical] : cases) {
        SCOPED_TRACE(text);
        auto target = parse_block_target(text);
        ASSERT_TRUE(target) << target.error().message();
        EXPECT_EQ(target->text(), canonical);
        EXPECT_EQ(target->mapped_ipv4, canonical.find(':') == std::string::npos && text.find(':') != std::string::npos);
    }
    // Every IPv4 address at once, like 0.0.0.0/0.
    const auto all = parse_block_target("::ffff:0.0.0.0/96");
    // 96 - 96 leaves a prefix of 0, which would block all IPv4 traffic, so the target is refused
    // and the error quotes the text as given.
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), "IP invalide: ::ffff:0.0.0.0/96");
}

// Trailing separators and "." are skipped, so "/usr/./" gives "usr", and a drive prefix is cut
// off, so "C:tool.exe" gives "tool.exe". When no name remains, or the last component is "..", the
// result is "unknown".
TEST(ProgramNames, TakeTheLastComponentOfEitherSeparator) {
    const std::pair<std::string, std::string> cases[] = {
        {R"(C:\Program Files\App\app.exe)", "app.exe"},
        {"/usr/bin/curl", "curl"},
        {"/usr/bin/curl/", "curl"},
        {R"(C:\tools\x.exe\\)", "x.exe"},
        {"mixed/dir\\tool", "tool"},
        {"tool", "tool"},
        {"C:tool.exe", "tool.exe"},
        {R"(C:\)", "unknown"},
        {"C:", "unknown"},
        {"/", "unknown"},
        {"/usr/..", "unknown"},
        {"/usr/./", "usr"},
    };
    for (const auto& [path, name] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(program_file_name(path), name);
    }
    EXPECT_TRUE(check_program_path(R"(C:\Program Files\App\app.exe)"));
    // Pins the length limit from both sides: 260 characters pass and 261 do not. It also shows
    // that a path needs no separator to be accepted.
    EXPECT_TRUE(check_program_path(std::string(260, 'a')));
    EXPECT_FALSE(check_program_path(std::string(261, 'a')));
}

}  // namespace
}  // namespace corvantide::firewall
