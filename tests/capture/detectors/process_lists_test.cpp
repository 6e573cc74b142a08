#include <gtest/gtest.h>

#include <set>
#include <string>

#include "capture/detectors/net_address.hpp"
#include "capture/detectors/process_lists.hpp"
#include "capture/detectors/suppression.hpp"

namespace corvantide::capture::detectors {
namespace {

using models::ThreatCategory;

TEST(ProcessLists, WholeNameCaseInsensitive) {
    struct Case {
        std::string_view name;
        bool shell;
        bool lotl;
    };
    const Case cases[] = {
        {"CMD.EXE", true, true},
        {"Cmd.exe", true, true},
        {"cmd", false, false},
        {"cmd.exe ", false, false},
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
