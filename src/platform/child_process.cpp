#include "platform/child_process.hpp"

#include "core/text_case.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

#include <fmt/format.h>

#include "core/files.hpp"

extern char** environ;

namespace corvantide::platform {
namespace {

struct Pipe {
    core::UniqueFd read;
    core::UniqueFd write;
};

// Above the standard descriptors, so that putting the child's ends in place as 0, 1 and 2 never
// overwrites one of them (an agent started with a standard descriptor closed hands those numbers out).
core::Result<core::UniqueFd> above_standard(core::UniqueFd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    core::UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) return core::fail(fmt::format("fcntl failed: {}", std::strerror(errno)));
    return moved;
}

core::Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return core::fail(fmt::format("pipe failed: {}", std::strerror(errno)));
    auto read = above_standard(core::UniqueFd(fds[0]));
    auto write = above_standard(core::UniqueFd(fds[1]));
    if (!read) return std::unexpected(read.error());
    if (!write) return std::unexpected(write.error());
    return Pipe{std::move(*read), std::move(*write)};
}

// The children running now, by pid (each the leader of its own process group), so that the agent's end
// can end them too. Fixed slots of atomics: read from a signal handler, and nothing to allocate.
constexpr std::size_t kLiveSlots = 1024;
std::array<std::atomic<pid_t>, kLiveSlots> live_children{};

std::size_t remember_child(pid_t pid) noexcept {
    for (std::size_t i = 0; i < kLiveSlots; ++i) {
        pid_t empty = 0;
        if (live_children[i].compare_exchange_strong(empty, pid)) return i;
    }
    // All slots taken: the parent-death signal still ends this one with the agent.
    return kLiveSlots;
}

void forget_child(std::size_t slot) noexcept {
    if (slot < kLiveSlots) live_children[slot].store(0);
}

// What the child runs between fork and exec: system calls only (the parent is multi-threaded, so
// nothing that may take a lock or allocate), everything prepared by the parent.
struct ExecPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    pid_t parent = 0;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    int report_fd = -1;  // close-on-exec: end of file tells the parent the exec happened
    long max_fd = 0;     // for systems without close_range
};

[[noreturn]] void exec_child(const ExecPlan& plan) noexcept {
    // A group of its own, so that a time-out or the agent's end also reaches what the tool starts.
    (void)::setpgid(0, 0);
    // Ended with the agent even when the agent dies without a word; a parent already gone by the time
    // this is set would never send it, hence the check.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != plan.parent) ::_exit(127);

    if (::dup2(plan.stdin_fd, STDIN_FILENO) < 0 || ::dup2(plan.stdout_fd, STDOUT_FILENO) < 0 ||
        ::dup2(plan.stderr_fd, STDERR_FILENO) < 0) {
        const int e = errno;
        (void)!::write(plan.report_fd, &e, sizeof e);
        ::_exit(127);
    }
    // Only the standard three go on: none of the agent's sockets, files or pipes, whether or not they
    // were opened close-on-exec. The report pipe moves to 3, which exec closes.
    int report = plan.report_fd;
    if (report != 3) {
        if (::dup2(report, 3) < 0) ::_exit(127);
        report = 3;
    }
    (void)::fcntl(report, F_SETFD, FD_CLOEXEC);
    bool closed = false;
#ifdef SYS_close_range
    closed = ::syscall(SYS_close_range, 4U, ~0U, 0U) == 0;
#endif
    if (!closed) {
        for (long fd = 4; fd < plan.max_fd; ++fd) (void)::close(static_cast<int>(fd));
    }

    // Default dispositions (exec keeps what is ignored), then the mask the parent blocked for the fork.
    struct sigaction current{};
    struct sigaction defaults{};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if (current.sa_handler != SIG_DFL) (void)::sigaction(sig, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::execve(plan.path, plan.argv, plan.envp);
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
}

std::unexpected<core::Error> start_failure(const std::string& program, int error) {
    // The system's own text also as the cause, for callers whose messages carry it alone.
    return core::fail(
        core::Error(fmt::format("failed to start {}: {}", program, std::strerror(error)), {std::strerror(error)}));
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The program's path, resolved before the fork: the search on PATH allocates, which the child may not do.
core::Result<std::string> program_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    auto found = find_on_path(program);
    if (!found) return start_failure(program, ENOENT);
    return found->string();
}

// The parent's ends and the child's ends of every stream, all above the standard descriptors.
struct ChildPipes {
    Pipe out;
    Pipe err;
    std::optional<Pipe> in;     // when there is input to write
    core::UniqueFd null_input;  // the child's standard input otherwise
    Pipe report;

    // The child's ends, once it holds its own copies.
    void close_child_ends() {
        out.write.reset();
        err.write.reset();
        if (in) in->read.reset();
        null_input.reset();
        report.write.reset();
    }
};

core::Result<ChildPipes> open_pipes(const std::string& program, bool with_input) {
    ChildPipes pipes;
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    pipes.out = std::move(*out);
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    pipes.err = std::move(*err);
    if (with_input) {
        auto in = make_pipe();
        if (!in) return std::unexpected(in.error());
        pipes.in = std::move(*in);
    } else {
        core::UniqueFd opened(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!opened) return start_failure(program, errno);
        auto moved = above_standard(std::move(opened));
        if (!moved) return std::unexpected(moved.error());
        pipes.null_input = std::move(*moved);
    }
    auto report = make_pipe();
    if (!report) return std::unexpected(report.error());
    pipes.report = std::move(*report);
    return pipes;
}

// Forks with every signal blocked, so that none of the agent's handlers runs in the child before it
// has put the default dispositions back. The pid, or -1 with errno set.
pid_t fork_into(const ExecPlan& plan) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(plan);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = fork_error;
    return pid;
}

// A started child's group, killed at most once: on a stop request or when the deadline passes.
class RunningChild {
public:
    RunningChild(pid_t pid, const ChildOptions& options)
        : pid_(pid), stop_(options.stop), deadline_(std::chrono::steady_clock::now() + options.timeout) {}

    pid_t pid() const noexcept { return pid_; }
    bool killed() const noexcept { return killed_; }

    // Kills the group when a stop was asked for or the deadline has passed, and says which in `result`.
    // True when it is (now or before) killed.
    bool kill_on_stop_or_deadline(ChildResult& result) {
        if (killed_) return true;
        if (stop_.stop_requested()) {
            result.stopped = true;
        } else if (std::chrono::steady_clock::now() >= deadline_) {
            result.timed_out = true;
        } else {
            return false;
        }
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        killed_ = true;
        return true;
    }

private:
    pid_t pid_;
    std::stop_token stop_;
    std::chrono::steady_clock::time_point deadline_;
    bool killed_ = false;
};

// Reads what is there of one stream without blocking, keeping up to `max_output` of it; the descriptor
// is closed at its end or on an error.
void drain(core::UniqueFd& fd, std::string& keep, const ChildOptions& options, bool is_stdout, ChildResult& result) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            const std::string_view piece(buf, static_cast<std::size_t>(n));
            if (is_stdout && options.on_output) options.on_output(piece);
            const std::size_t room = options.max_output > keep.size() ? options.max_output - keep.size() : 0;
            if (piece.size() > room) result.truncated = true;
            keep.append(piece.substr(0, room));
            continue;
        }
        if (n == 0) {
            fd.reset();
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) fd.reset();
        return;
    }
}

// Writes the input as the child takes it, and reads both output streams until the child closes them.
void pump_streams(ChildPipes& pipes, const ChildOptions& options, RunningChild& child, ChildResult& result) {
    std::size_t input_done = 0;
    if (pipes.in) {
        set_nonblocking(pipes.in->write.get());
        if (options.input->empty()) pipes.in->write.reset();
    }
    set_nonblocking(pipes.out.read.get());
    set_nonblocking(pipes.err.read.get());

    while (pipes.out.read.get() >= 0 || pipes.err.read.get() >= 0) {
        child.kill_on_stop_or_deadline(result);
        pollfd fds[3];
        nfds_t count = 0;
        int out_i = -1;
        int err_i = -1;
        int in_i = -1;
        if (pipes.out.read.get() >= 0) {
            out_i = static_cast<int>(count);
            fds[count++] = {pipes.out.read.get(), POLLIN, 0};
        }
        if (pipes.err.read.get() >= 0) {
            err_i = static_cast<int>(count);
            fds[count++] = {pipes.err.read.get(), POLLIN, 0};
        }
        if (pipes.in && pipes.in->write.get() >= 0) {
            in_i = static_cast<int>(count);
            fds[count++] = {pipes.in->write.get(), POLLOUT, 0};
        }
        // Short slices so a stop request is noticed promptly without a second wake-up channel.
        const int ready = ::poll(fds, count, 50);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (out_i >= 0 && fds[out_i].revents != 0) drain(pipes.out.read, result.output, options, true, result);
        if (err_i >= 0 && fds[err_i].revents != 0) drain(pipes.err.read, result.error_output, options, false, result);
        if (in_i >= 0 && fds[in_i].revents != 0) {
            if ((fds[in_i].revents & (POLLERR | POLLHUP)) != 0) {
                pipes.in->write.reset();
            } else {
                const std::string& text = *options.input;
                const ssize_t n = ::write(pipes.in->write.get(), text.data() + input_done, text.size() - input_done);
                if (n > 0) input_done += static_cast<std::size_t>(n);
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_done >= text.size()) pipes.in->write.reset();
            }
        }
    }
    if (pipes.in) pipes.in->write.reset();
}

// A child that closed its pipes early but keeps running is still bound by the deadline. Its end is seen
// first without reaping it, so that it leaves the list of running children while its pid cannot yet
// belong to another process.
void wait_for_end(RunningChild& child, ChildResult& result) {
    for (;;) {
        siginfo_t info{};
        const int w = ::waitid(P_PID, static_cast<id_t>(child.pid()), &info,
                               WEXITED | WNOWAIT | (child.killed() ? 0 : WNOHANG));
        if (w == 0 && info.si_pid == child.pid()) return;
        if (w < 0 && errno != EINTR) return;
        if (w == 0 && !child.kill_on_stop_or_deadline(result)) ::usleep(5000);
    }
}

// The exit status of an ended child, 0 when it cannot be had.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    return status;
}

}  // namespace

core::Result<ChildResult> run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty() || argv.front().empty()) return core::fail("no program to run");
    const std::string& program = argv.front();
    auto pipes = open_pipes(program, options.input.has_value());
    if (!pipes) return std::unexpected(pipes.error());
    auto path = program_path(program);
    if (!path) return std::unexpected(path.error());

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    ExecPlan plan;
    plan.path = path->c_str();
    plan.argv = args.data();
    plan.envp = environ;
    plan.parent = ::getpid();
    plan.stdin_fd = pipes->in ? pipes->in->read.get() : pipes->null_input.get();
    plan.stdout_fd = pipes->out.write.get();
    plan.stderr_fd = pipes->err.write.get();
    plan.report_fd = pipes->report.write.get();
    plan.max_fd = std::max(::sysconf(_SC_OPEN_MAX), 1024L);

    const pid_t pid = fork_into(plan);
    if (pid < 0) return start_failure(program, errno);
    // Also from this side, so that the group exists before anything is sent to it.
    (void)::setpgid(pid, pid);
    const std::size_t slot = remember_child(pid);
    pipes->close_child_ends();

    int exec_error = 0;
    const ssize_t got = core::read_full(pipes->report.read.get(), &exec_error, sizeof exec_error);
    pipes->report.read.reset();
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        forget_child(slot);
        (void)reap(pid);
        return start_failure(program, exec_error);
    }

    ChildResult result;
    RunningChild child(pid, options);
    pump_streams(*pipes, options, child, result);
    wait_for_end(child, result);
    forget_child(slot);
    const int status = reap(pid);
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

void end_running_children() noexcept {
    for (auto& slot : live_children) {
        const pid_t pid = slot.load();
        if (pid > 0) {
            (void)::kill(-pid, SIGKILL);
            (void)::kill(pid, SIGKILL);
        }
    }
}

std::string decode_output(std::string_view bytes) { return core::utf8_lossy(bytes); }

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        if (dir.empty()) continue;
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace corvantide::platform
