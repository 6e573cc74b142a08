#include "support/child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "support/wait.hpp"

extern char** environ;

namespace corvantide::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::string& cwd) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // A group of its own, so that a stop also ends what a shell child started: a grandchild left
    // running would hold the test's output open until it ended by itself.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ) == 0) pid_ = pid;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
}

bool ChildProcess::wait_exec(const std::string& exe) const {
    const std::string proc = "/proc/" + std::to_string(pid_);
    // The program's link changes before its arguments are laid out: a reader in between sees an
    // empty argument vector, so the wait is over only once both are there.
    return wait_until(
        [&] {
            std::error_code ec;
            if (std::filesystem::read_symlink(proc + "/exe", ec) != exe) return false;
            std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
            return cmdline.get() != std::ifstream::traits_type::eof();
        },
        std::chrono::seconds(10));
}

}  // namespace corvantide::test
