#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvantide::test {

// The real agent started as a child process in a working directory of the test's choosing, with its
// standard output and error captured in files there. When the test runs as root the agent gets a network
// namespace of its own with only loopback up, so its fixed port and its downloads stay private.
class AgentProcess {
public:
    struct Options {
        std::filesystem::path workdir;
        std::map<std::string, std::string> env;  // added to a minimal environment
        bool own_network = true;
        // When set (root only), the agent runs inside this named network namespace instead.
        std::string netns{};
        // When set (with `netns`), the agent sees this file as /etc/resolv.conf.
        std::filesystem::path resolv_conf{};
        // When set, the agent's soft and hard limit of open descriptors.
        std::optional<unsigned long> max_descriptors{};
    };

    explicit AgentProcess(Options options);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Waits until the process exits; its exit status, or nullopt on time-out (the process keeps running).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Waits until standard output holds `text`; false on time-out or when the process ended first.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
    void kill();

    std::string stdout_text() const;
    std::string stderr_text() const;
    pid_t pid() const { return pid_; }

private:
    Options options_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The texts of `wanted` that lines of `out` hold, in the order the lines appear.
std::vector<std::string> lines_in_order(const std::string& out, const std::vector<std::string>& wanted);

}  // namespace corvantide::test
