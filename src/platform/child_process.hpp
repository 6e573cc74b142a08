#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace corvantide::platform {

struct ChildOptions {
    // The child (and every process it started in its group) is killed when this passes.
    std::chrono::milliseconds timeout{30'000};
    // Kept of each stream; what comes after is read and thrown away so the child never blocks on a full pipe.
    std::size_t max_output = 16U * 1024U * 1024U;
    // Asking for a stop kills the child as a time-out does.
    std::stop_token stop;
    // Called with each piece of standard output as it arrives (also past `max_output`), before it is kept.
    std::function<void(std::string_view)> on_output;
    // Written to the child's standard input, which is then closed; without it the child reads /dev/null.
    std::optional<std::string> input;
};

struct ChildResult {
    // None when the child ended by a signal (a kill on time-out or on a stop included).
    std::optional<int> exit_code;
    int signal = 0;
    bool timed_out = false;
    bool stopped = false;
    // Standard output or error was longer than `max_output` and was cut there.
    bool truncated = false;
    std::string output;
    std::string error_output;

    bool succeeded() const noexcept { return exit_code == 0 && !timed_out && !stopped; }
};

// Runs `argv[0]` with `argv` as its arguments, never through a shell: a name without "/" is searched on
// PATH. The child starts with standard input, output and error only, in a process group of its own, and is
// killed when the thread that started it (so the agent) ends. Blocks until the child has ended; run it on
// the blocking pool from async code. Fails only when the child cannot be started (no such program, not
// executable, no resources), with the system's error text as the first cause when there is one; a child
// that ran and failed is a result with its exit status.
core::Result<ChildResult> run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Kills the process group of every child that `run_child` started and that has not ended yet, for the
// agent's own end. Async-signal-safe.
void end_running_children() noexcept;

// A child's output as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string decode_output(std::string_view bytes);

// The first executable file named `name` in the directories of PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace corvantide::platform
