/*
 * Pins the list of known address ranges that the route returns, both as a flat array and grouped
 * by owner. The totals, the first and last entries, the size of each group and a few labels are
 * compared, so a change to the table has to be made here as well.
 */
#include <gtest/gtest.h>

#include "action_fixture.hpp"

namespace corvantide::api::testing {
namespace {

using SafeRangeHandlers = ActionFixture;

TEST_F(SafeRangeHandlers, SafeRangesTableGroupedByOwner) {
    auto r = call(Method::Get, "/api/safe-ranges");
    ASSERT_EQ(r.status, 200);
    auto v = json_of(r);
    EXPECT_EQ(*v.find("total")->as_u64(), 193u);
    const auto& ranges = *v.find("ranges")->as_array();
    ASSERT_EQ(ranges.size(), 193u);
    EXPECT_EQ(json::to_text(ranges.front()),
              R"({"category":"cloud","category_label":"Cloud Provider","cidr":"8.8.8.0/24","owner":"Google"})");
    EXPECT_EQ(*ranges.back().find("cidr")->as_string(), "192.18.0.0/16");
    const auto& owners = *v.find("by_owner")->as_object();
    EXPECT_EQ(owners.size(), 12u);
    // The twelve sizes add up to 193, the total above, so no range is missing from the groups.
    // Owners are separate by exact name: GitHub/Microsoft is not merged into GitHub.
    const std::pair<const char*, std::size_t> counts[] = {
        {"Google", 20},     {"Google Cloud", 9}, {"Microsoft Azure", 44}, {"Microsoft", 11}, {"Apple", 5},
        {"Cloudflare", 13}, {"AWS", 41},         {"GitHub/Microsoft", 1}, {"GitHub", 3},     {"Fastly", 9},
        {"Meta", 12},       {"Oracle Cloud", 25}};
    for (const auto& [owner, n] : counts) EXPECT_EQ(owners.at(owner).as_array()->size(), n) << owner;
    std::size_t cdn = 0;
    for (const auto& range : *owners.at("Cloudflare").as_array())
        cdn += *range.find("category_label")->as_string() == "CDN / Edge";
    // The category belongs to the range and not to the owner: two of the 13 Cloudflare ranges have
    // another label.
    EXPECT_EQ(cdn, 11u);
    // Stays false both when the range is absent and when its label is wrong.
    bool messaging = false;
    for (const auto& range : ranges) {
        if (*range.find("cidr")->as_string() == "52.112.0.0/14")
            messaging = *range.find("category_label")->as_string() == "Messaging / VoIP";
    }
    EXPECT_TRUE(messaging);
    // A second call must return the same bytes, so the order of ranges and owners has to be
    // stable.
    EXPECT_EQ(r.body, call(Method::Get, "/api/safe-ranges").body);
}

}  // namespace
}  // namespace corvantide::api::testing
