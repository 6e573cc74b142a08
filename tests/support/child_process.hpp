#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvantide::test {

// A real child process started from an argument vector (no shell of ours) in `cwd`, in a process
// group of its own; the group is killed and the child reaped when the object dies. `pid()` is 0 when
// it could not be started.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv, const std::string& cwd = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    // Waits (up to 10 s) until the child runs its own program, not ours any more, with its arguments.
    bool wait_exec(const std::string& exe) const;
    // Kills and reaps it now.
    void stop();

private:
    pid_t pid_ = 0;
};

}  // namespace corvantide::test
