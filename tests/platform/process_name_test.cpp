/*
 * Checks how a process gets its displayed name from the kernel's short name and the path of its
 * executable.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/process_name.hpp"

namespace corvantide::platform {
namespace {

// The kernel keeps at most 15 bytes of a name. The file name replaces the short name only when
// that has exactly 15 bytes and the file name begins with it and is longer, so "systemd-journal"
// becomes "systemd-journald" while 14 matching bytes change nothing. An empty short name also
// falls back to the file name.
TEST(ProcessName, ShortNameUnlessTheKernelCutTheExecutablesName) {
    struct Case {
        const char* what;
        std::string comm;
        std::string exe;
        std::string name;
    };
    const Case cases[] = {
        {"started through a link", "python3", "/usr/bin/python3.11", "python3"},
        {"cut", "systemd-journal", "/usr/lib/systemd/systemd-journald", "systemd-journald"},
        {"cut, file name alone", "systemd-journal", "systemd-journald", "systemd-journald"},
        {"15 bytes that do not begin the file name", "renamed-worker1", "/usr/bin/python3.11", "renamed-worker1"},
        {"15 bytes equal to the file name", "corvantide-py15", "/opt/corvantide-py15", "corvantide-py15"},
        {"14 bytes that begin the file name", "systemd-journa", "/usr/lib/systemd/systemd-journald", "systemd-journa"},
        {"a name of its own", "my-worker", "/usr/bin/python3.11", "my-worker"},
        {"no executable to read", "kthreadd", "", "kthreadd"},
        {"no short name", "", "/usr/bin/curl", "curl"},
        {"neither", "", "", ""},
        {"bytes that are not UTF-8", "a\xff", "/x/a\xff", "a\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(process_name(c.comm, c.exe), c.name) << c.what;
}

}  // namespace
}  // namespace corvantide::platform
