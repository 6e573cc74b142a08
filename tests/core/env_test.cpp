#include "core/env.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace corvantide::core {
namespace {

TEST(Utf8, StrictValidation) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {""sv, true},
        {"plain ascii"sv, true},
        {"d\xc3\xa9marrage"sv, true},       // é
        {"\xe2\x82\xac"sv, true},           // € (three bytes)
        {"\xf0\x9f\x9a\x80"sv, true},       // 🚀 (four bytes)
        {"\xf4\x8f\xbf\xbf"sv, true},       // U+10FFFF, the last code point
        {"\xed\x9f\xbf"sv, true},           // U+D7FF, just below the surrogates
        {"nul\0inside"sv, true},            // U+0000 is a character
        {"\xc3"sv, false},                  // truncated sequence
        {"\xe2\x82"sv, false},              // truncated sequence
        {"\x80"sv, false},                  // lone continuation byte
        {"\xc3\x28"sv, false},              // continuation byte missing
        {"\xc0\xaf"sv, false},              // overlong "/"
        {"\xc1\xbf"sv, false},              // overlong
        {"\xe0\x80\xaf"sv, false},          // overlong in three bytes
        {"\xf0\x80\x80\xaf"sv, false},      // overlong in four bytes
        {"\xed\xa0\x80"sv, false},          // U+D800, a surrogate
        {"\xed\xbf\xbf"sv, false},          // U+DFFF, a surrogate
        {"\xf4\x90\x80\x80"sv, false},      // U+110000, past the last code point
        {"\xf8\x88\x80\x80\x80"sv, false},  // five-byte form
        {"\xff"sv, false},
        {"ok\xc3\xa9then\xff"sv, false},  // bad byte after good text
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
    }
}

TEST(EnvVar, UnsetEmptyAndUndecodable) {
    constexpr const char* name = "CORVANTIDE_ENV_TEST_VALUE";
    ::unsetenv(name);
    EXPECT_EQ(env_var(name), std::nullopt);
    ::setenv(name, "", 1);
    EXPECT_EQ(env_var(name), std::optional<std::string>(""));
    ::setenv(name, "caf\xc3\xa9", 1);
    EXPECT_EQ(env_var(name), std::optional<std::string>("caf\xc3\xa9"));
    ::setenv(name, "caf\xe9", 1);  // Latin-1 é: not UTF-8, so treated as unset
    EXPECT_EQ(env_var(name), std::nullopt);
    ::unsetenv(name);
}

}  // namespace
}  // namespace corvantide::core
