/*
 * Checks that program names compare equal whatever their letter case and whether or not either
 * side ends in .exe.
 */
#include <gtest/gtest.h>

#include "core/program_name.hpp"

namespace corvantide::core {
namespace {

TEST(ProgramName, ExeSuffixLeftOutOfEitherSideCaseIgnored) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool same;
    };
    // Only one suffix comes off: bash.exe.exe becomes bash.exe, which still differs from bash.
    const Case cases[] = {
        {"bash", "bash.exe", true},   {"BASH.EXE", "bash", true},      {"Bash.Exe", "bash.exe", true},
        {"bash", "bash", true},       {"bash.exe.exe", "bash", false}, {"bash.ex", "bash", false},
        {"bash ", "bash.exe", false}, {"xbash", "bash.exe", false},    {"python3.11", "python3", false},
        {"exe", "exe", true},         {".exe", ".EXE", true},
    };
    for (const Case& c : cases) EXPECT_EQ(same_program_name(c.a, c.b), c.same) << c.a << " / " << c.b;
    // These run at compile time, so without_exe_suffix has to stay constexpr.
    static_assert(without_exe_suffix("cmd.EXE") == "cmd");
    static_assert(without_exe_suffix("cmd") == "cmd");
}

}  // namespace
}  // namespace corvantide::core
