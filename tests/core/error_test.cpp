/*
 * Pins the text that an Error renders and the order of its causes: the outer message first, then
 * each cause down to the deepest. A single cause is printed without a number, while two or more
 * are numbered from 0.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace corvantide::core {
namespace {

TEST(ErrorReport, FormsByNumberOfCauses) {
    struct Case {
        Error error;
        std::string expected;
    };
    const Case cases[] = {
        {Error("unable to open database file"), "Error: unable to open database file\n"},
        {Error("outer", {"inner"}), "Error: outer\n\nCaused by:\n    inner\n"},
        {Error("outer", {"middle", "deepest"}), "Error: outer\n\nCaused by:\n    0: middle\n    1: deepest\n"},
        {Error("outer", {"first\nsecond line", "x"}),
         "Error: outer\n\nCaused by:\n    0: first\n       second line\n    1: x\n"},
        {Error("outer", {"one\ntwo"}), "Error: outer\n\nCaused by:\n    one\n    two\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.report(), c.expected);
    }
}

TEST(ErrorReport, ContextPushesTheOldMessageFirst) {
    Error e = Error("deep").context("mid").context("top");
    EXPECT_EQ(e.message(), "top");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"mid", "deep"}));
}

TEST(ErrorReport, TenOrMoreCausesKeepTheFiveWideField) {
    std::vector<std::string> causes(11, "c");
    std::string report = Error("m", causes).report();
    // The index is right-aligned to five characters, so 0 has four spaces before it and 10 has
    // three. Eleven causes are the fewest that reach index 10.
    EXPECT_NE(report.find("\n   10: c\n"), std::string::npos);
}

}  // namespace
}  // namespace corvantide::core
