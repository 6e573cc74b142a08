#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include "core/text_case.hpp"
#include "core/unicode_space.hpp"

namespace corvantide::core {
namespace {

using namespace std::string_view_literals;

std::string shown(std::string_view text) { return testing::PrintToString(std::string(text)); }

TEST(Utf8, StrictValidation) {
    struct Case {
        std::string_view text;
        bool valid;
    };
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

// Every reader of UTF-8 (the check, the cleaning into U+FFFD, lower-casing, the white-space test)
// takes one sequence the same way: one row says what each makes of it.
TEST(Utf8, OneReadingOfEachSequence) {
    struct Case {
        std::string_view text;
        char32_t code_point;  // of the first character, when it is valid
        std::size_t length;   // bytes the first character (or its ill-formed prefix) takes
        bool valid;
        std::string_view lossy;
        std::string_view lower;
    };
    const Case cases[] = {
        {""sv, 0, 0, false, ""sv, ""sv},
        {"A"sv, 'A', 1, true, "A"sv, "a"sv},
        {"\xc3\x89"sv, 0xC9, 2, true, "\xc3\x89"sv, "\xc3\xa9"sv},                // É
        {"\xe2\x82\xac"sv, 0x20AC, 3, true, "\xe2\x82\xac"sv, "\xe2\x82\xac"sv},  // €
        {"\xf0\x9f\x9a\x80"sv, 0x1F680, 4, true, "\xf0\x9f\x9a\x80"sv, "\xf0\x9f\x9a\x80"sv},
        {"\xf4\x8f\xbf\xbf"sv, 0x10FFFF, 4, true, "\xf4\x8f\xbf\xbf"sv, "\xf4\x8f\xbf\xbf"sv},
        {"\xc4\xb0"sv, 0x130, 2, true, "\xc4\xb0"sv, "i\xcc\x87"sv},  // İ lower-cases to two characters
        // Overlong forms are refused, never read as the shorter character: lower-casing keeps the bytes.
        {"\xc1\x81"sv, 0, 1, false, "\xef\xbf\xbd\xef\xbf\xbd"sv, "\xc1\x81"sv},
        {"\xe0\x81\x81"sv, 0, 1, false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, "\xe0\x81\x81"sv},
        {"\xf0\x80\x81\x81"sv, 0, 1, false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, "\xf0\x80\x81\x81"sv},
        // Surrogates and what lies past U+10FFFF.
        {"\xed\xa0\x80"sv, 0, 1, false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, "\xed\xa0\x80"sv},
        {"\xf4\x90\x80\x80"sv, 0, 1, false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, "\xf4\x90\x80\x80"sv},
        // A truncated sequence is one U+FFFD for its whole well-formed prefix.
        {"\xe2\x82"sv, 0, 2, false, "\xef\xbf\xbd"sv, "\xe2\x82"sv},
        {"\xf0\x9f\x9a"sv, 0, 3, false, "\xef\xbf\xbd"sv, "\xf0\x9f\x9a"sv},
        {"\xf0\x9f\x9aX"sv, 0, 3, false, "\xef\xbf\xbdX"sv, "\xf0\x9f\x9ax"sv},
        {"\x80"sv, 0, 1, false, "\xef\xbf\xbd"sv, "\x80"sv},
        {"\xff"sv, 0, 1, false, "\xef\xbf\xbd"sv, "\xff"sv},
    };
    for (const auto& c : cases) {
        const Utf8Char got = decode_utf8(c.text);
        EXPECT_EQ(got.valid, c.valid) << shown(c.text);
        EXPECT_EQ(got.length, c.length) << shown(c.text);
        if (c.valid) {
            EXPECT_EQ(got.code_point, c.code_point) << shown(c.text);
        }
        EXPECT_EQ(utf8_sequence_length(c.text), c.valid ? c.length : 0) << shown(c.text);
        EXPECT_EQ(utf8_lossy(c.text), c.lossy) << shown(c.text);
        EXPECT_EQ(unicode_lower(c.text), c.lower) << shown(c.text);
    }
}

TEST(UnicodeSpace, WhiteSpacePropertyOverUtf8) {
    struct Case {
        std::string_view text;
        std::size_t space_length;  // of the white space starting the text, 0 for none
        std::string_view trimmed;
    };
    const Case cases[] = {
        {" \t\r\n\v\fx"sv, 1, "x"sv},
        {"\xc2\x85x"sv, 2, "x"sv},                         // NEL
        {"\xc2\xa0x\xc2\xa0"sv, 2, "x"sv},                 // no-break space
        {"\xe1\x9a\x80x"sv, 3, "x"sv},                     // ogham space mark
        {"\xe2\x80\x80x\xe2\x80\x8a"sv, 3, "x"sv},         // en quad .. hair space
        {"\xe2\x80\xa8x\xe2\x80\xa9"sv, 3, "x"sv},         // line and paragraph separators
        {"\xe2\x80\xafx\xe2\x81\x9f"sv, 3, "x"sv},         // narrow no-break, medium math space
        {"\xe3\x80\x80x y\xe3\x80\x80"sv, 3, "x y"sv},     // ideographic space; inner space kept
        {"\xe2\x80\x8bx"sv, 0, "\xe2\x80\x8bx"sv},         // zero-width space is not white space
        {"\xc0\xa0x"sv, 0, "\xc0\xa0x"sv},                 // overlong space is not a space
        {"\xe0\x80\xa0x"sv, 0, "\xe0\x80\xa0x"sv},         // overlong space in three bytes
        {"x\xc2"sv, 0, "x\xc2"sv},                         // truncated after text
        {"\xa0x"sv, 0, "\xa0x"sv},                         // a continuation byte alone
        {"\xf0\x9f\x9a\x80 "sv, 0, "\xf0\x9f\x9a\x80"sv},  // four-byte character before a space
        {"   "sv, 1, ""sv},
        {""sv, 0, ""sv},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode_space_length(c.text), c.space_length) << shown(c.text);
        EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << shown(c.text);
    }
    EXPECT_EQ(find_unicode_space("ab\xe2\x80\x83"
                                 "cd"),
              (std::pair<std::size_t, std::size_t>{2, 3}));
    EXPECT_EQ(find_unicode_space("ab\xc0\xa0"
                                 "cd")
                  .first,
              std::string_view::npos);
    EXPECT_EQ(split_unicode_space("\xc2\xa0one\xe3\x80\x80two  three "),
              (std::vector<std::string_view>{"one", "two", "three"}));
}

}  // namespace
}  // namespace corvantide::core
