#include <gtest/gtest.h>

#include <set>
#include <string>

#include "capture/detectors/net_address.hpp"
#include "capture/detectors/process_lists.hpp"
#include "capture/detectors/suppression.hpp"

namespace corvantide::capture::detectors {
namespace {

using models::ThreatCategory;

// Whole names, ASCII case ignored, one trailing ".exe" left out of either side: the programs of
// this system carry no suffix, so "cmd" without it is "cmd.exe" (the lists' own form, where every
// program's name ends in ".exe", would never name the real bash).
TEST(ProcessLists, WholeNameCaseInsensitiveExeSuffixIgnored) {
    struct Case {
        std::string_view name;
        bool shell;
        bool lotl;
    };
    const Case cases[] = {
        {"CMD.EXE", true, true},
        {"Cmd.exe", true, true},
        {"cmd", true, true},
        {"cmd.exe ", false, false},
        {"cmd ", false, false},
        {"bash", true, false},
        {"BASH", true, false},
        {"sh", true, false},
        {"python3", true, false},
        {"perl", true, false},
        {"ruby", true, false},
        {"pwsh", true, true},
        {"curl", false, true},
        {"finger", false, true},
        {"python3.11", false, false},
        {"bash.exe.exe", false, false},
        {"bash.ex", false, false},
        {".exe", false, false},
        {"dash", false, false},
        {"xcmd", false, false},
        {"python3.exe", true, false},
        {"certutil.exe", false, true},
        {"", false, false},
        {"unknown", false, false},
        {"powershell.exe", true, true},
        {"PwSh.exe", true, true},
        {"wscript.exe", true, true},
        {"cscript.exe", true, true},
        {"installutil.exe", false, true},
        {"sh.exe", true, false},
        {"xcmd.exe", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_shell_process(c.name), c.shell) << c.name;
        EXPECT_EQ(is_lotl_binary(c.name), c.lotl) << c.name;
    }
}

}  // namespace
}  // namespace corvantide::capture::detectors
