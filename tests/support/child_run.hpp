#pragma once

// Code that must run in a process of its own (the process-wide logger can be installed once only):
// a forked child runs it with standard output and error sent to files, read back by the parent.

#include <functional>
#include <string>

namespace corvantide::test {

struct ChildRun {
    int status = -1;  // the exit status; -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// Runs `body` in a child process that exits with status 0 when `body` returns.
ChildRun run_child(const std::function<void()>& body);

}  // namespace corvantide::test
