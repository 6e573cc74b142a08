#include "platform/child_process.hpp"

#include "core/text_case.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files.hpp"

extern char** environ;

namespace corvantide::platform {
namespace {

struct Pipe {
    core::UniqueFd read;
    core::UniqueFd write;
};

core::Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return core::fail(fmt::format("pipe failed: {}", std::strerror(errno)));
    return Pipe{core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
}

// Owns the spawn attributes and file actions so every exit path releases them.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

core::Result<ChildResult> run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty() || argv.front().empty()) return core::fail("no program to run");
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    std::optional<Pipe> in;
    if (options.input) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        in = std::move(*p);
    }

    SpawnSetup setup;
    if (in) {
        posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);

    // Its own process group, so a time-out also ends whatever the child started; default signal
    // dispositions and an empty mask, so the agent's own signal handling does not leak into the tool.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args.front(), &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) {
        // The system's own text also as the cause, for callers whose messages carry it alone.
        return core::fail(core::Error(fmt::format("failed to start {}: {}", argv.front(), std::strerror(rc)),
                                      {std::strerror(rc)}));
    }

    out->write.reset();
    err->write.reset();
    if (in) in->read.reset();

    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool killed = false;
    auto kill_group = [&] {
        if (!killed) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            killed = true;
        }
    };

    std::size_t input_done = 0;
    if (in) {
        set_nonblocking(in->write.get());
        if (options.input->empty()) in->write.reset();
    }
    set_nonblocking(out->read.get());
    set_nonblocking(err->read.get());

    char buf[65536];
    auto drain = [&](core::UniqueFd& fd, std::string& keep, bool is_stdout) {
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
    };

    while (out->read.get() >= 0 || err->read.get() >= 0) {
        if (!killed) {
            if (options.stop.stop_requested()) {
                result.stopped = true;
                kill_group();
            } else if (std::chrono::steady_clock::now() >= deadline) {
                result.timed_out = true;
                kill_group();
            }
        }
        pollfd fds[3];
        nfds_t count = 0;
        int out_i = -1;
        int err_i = -1;
        int in_i = -1;
        if (out->read.get() >= 0) {
            out_i = static_cast<int>(count);
            fds[count++] = {out->read.get(), POLLIN, 0};
        }
        if (err->read.get() >= 0) {
            err_i = static_cast<int>(count);
            fds[count++] = {err->read.get(), POLLIN, 0};
        }
        if (in && in->write.get() >= 0) {
            in_i = static_cast<int>(count);
            fds[count++] = {in->write.get(), POLLOUT, 0};
        }
        // Short slices so a stop request is noticed promptly without a second wake-up channel.
        const int ready = ::poll(fds, count, 50);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (out_i >= 0 && fds[out_i].revents != 0) drain(out->read, result.output, true);
        if (err_i >= 0 && fds[err_i].revents != 0) drain(err->read, result.error_output, false);
        if (in_i >= 0 && fds[in_i].revents != 0) {
            if ((fds[in_i].revents & (POLLERR | POLLHUP)) != 0) {
                in->write.reset();
            } else {
                const std::string& text = *options.input;
                const ssize_t n = ::write(in->write.get(), text.data() + input_done, text.size() - input_done);
                if (n > 0) input_done += static_cast<std::size_t>(n);
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_done >= text.size()) in->write.reset();
            }
        }
    }
    if (in) in->write.reset();

    // The pipes are closed; a child that closed them early but keeps running is still bound by the deadline.
    int status = 0;
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) {
            status = 0;
            break;
        }
        if (w == 0) {
            if (options.stop.stop_requested()) {
                result.stopped = true;
                kill_group();
            } else if (std::chrono::steady_clock::now() >= deadline) {
                result.timed_out = true;
                kill_group();
            } else {
                ::usleep(5000);
            }
        }
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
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
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace corvantide::platform
