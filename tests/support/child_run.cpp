/*
 * Forks a child to run the given function with its output sent to files in a temporary directory,
 * then reaps it and reads them back.
 */
#include "support/child_run.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/paths.hpp"

namespace corvantide::test {

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ChildRun run_child(const std::function<void()>& body) {
    TempDir dir;
    const auto out_path = dir.path() / "out";
    const auto err_path = dir.path() / "err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Status 90 marks a failed redirection, before the body has run.
        if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(90);
        // _exit flushes no stdio buffers, so the body must flush buffered output itself for it to
        // reach the files.
        body();
        ::_exit(0);
    }
    ChildRun run;
    int wstatus = 0;
    // A failed fork or a child ended by a signal leaves status at -1.
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
}

}  // namespace corvantide::test
