/*
 * Starts the agent binary with fork and execve, wrapped in ip, unshare and sh commands where the
 * options ask for a network or mount namespace, then follows it through waitpid and two output
 * files in the working directory. wait_exit is the one place that reaps the child and fills
 * status_; kill and wait_for_output both go through it. Once status_ is set the pid may belong to
 * another process, so kill and wait_exit check it before they touch pid_.
 */
#include "support/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/paths.hpp"
#include "support/wait.hpp"

namespace corvantide::test {

namespace {

// A file that cannot be opened reads as an empty string, so polling may begin before the child has
// created it.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool have_netns() { return ::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0; }

}  // namespace

AgentProcess::AgentProcess(Options options) : options_(std::move(options)) {
    std::vector<std::string> args;
    const std::string binary = agent_binary().string();
    if (!options_.netns.empty() && !options_.resolv_conf.empty()) {
        // A mount namespace of the agent's own, so the host's resolver file stays as it is.
        args = {"/usr/bin/ip",
                "netns",
                "exec",
                options_.netns,
                "/usr/bin/unshare",
                "-m",
                "/bin/sh",
                "-c",
                "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\"",
                options_.resolv_conf.string(),
                binary};
    } else if (!options_.netns.empty()) {
        args = {"/usr/bin/ip", "netns", "exec", options_.netns, binary};
    } else if (options_.own_network && have_netns()) {
        // A new network namespace starts with lo down. The binary follows the script as $0, so its
        // path needs no shell quoting, and exec leaves pid_ naming the agent rather than the
        // shell.
        args = {"/usr/bin/unshare", "-n", "/bin/sh", "-c", "ip link set lo up 2>/dev/null; exec \"$0\"", binary};
    } else {
        args = {binary};
    }
    // The test's own values replace the defaults: with two PATH entries the program would see only the first.
    std::map<std::string, std::string> vars = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                               {"HOME", options_.workdir.string()},
                                               {"XDG_CONFIG_HOME", (options_.workdir / ".config").string()},
                                               {"ASAN_OPTIONS", "detect_leaks=0"}};
    for (const auto& [k, v] : options_.env) vars[k] = v;
    std::vector<std::string> env;
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);

    const std::string out = (options_.workdir / "agent.stdout").string();
    const std::string err = (options_.workdir / "agent.stderr").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // Failures of this setup or of execve surface as exit status 127 through wait_exit, a
        // refused descriptor limit as 126.
        if (::chdir(options_.workdir.c_str()) != 0) ::_exit(127);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int n = ::open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || n < 0) ::_exit(127);
        ::dup2(n, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // Set after the output files are open, so a very low limit cannot make those opens fail;
        // execve keeps it.
        if (options_.max_descriptors) {
            const rlimit limit{*options_.max_descriptors, *options_.max_descriptors};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
        }
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

AgentProcess::~AgentProcess() { kill(); }

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
    // A reaped child cannot be waited for twice, so later calls answer from the stored status.
    if (status_) return status_;
    wait_until(
        [&] {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
            // Death by a signal becomes 128 plus its number: SIGKILL, 9, gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        },
        timeout, std::chrono::milliseconds(20));
    return status_;
}

bool AgentProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    const auto shown = [&] { return stdout_text().find(text) != std::string::npos; };
    // A process that ended cannot write the text any more: the wait ends with it.
    wait_until([&] { return shown() || wait_exit(std::chrono::milliseconds(0)); }, timeout,
               std::chrono::milliseconds(20));
    // Read once more, since the text may have arrived between the last look at the file and the
    // exit.
    return shown();
}

void AgentProcess::kill() {
    // The group signal also reaches children the agent left in its group; the one to pid_ works
    // even before the child has run setpgid.
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
}

std::string AgentProcess::stdout_text() const { return read_file(options_.workdir / "agent.stdout"); }
std::string AgentProcess::stderr_text() const { return read_file(options_.workdir / "agent.stderr"); }

// A line holding several wanted texts adds them in the order of `wanted`, and repeats stay: the
// lines "b" and "a b" with wanted {a, b} give b, a, b.
std::vector<std::string> lines_in_order(const std::string& out, const std::vector<std::string>& wanted) {
    std::vector<std::string> seen;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string_view line(out.data() + pos, end - pos);
        for (const auto& w : wanted) {
            if (line.find(w) != std::string_view::npos) seen.push_back(w);
        }
        pos = end + 1;
    }
    return seen;
}

}  // namespace corvantide::test
