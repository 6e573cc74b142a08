/*
 * Builds a veth pair by running `ip` commands, and runs callbacks inside a network namespace on a
 * short-lived thread. The constructor takes a lock, clears leftovers, then makes the namespace,
 * the link and the addresses, in that order. The first failure is recorded in failure_ and ends
 * the setup, while the created_ flags tell the destructor what there is to undo. The lock stays
 * held for the object's whole life.
 */
#include "support/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

namespace corvantide::test {

// Forks, sends the child's output to /dev/null and waits for it. A program that cannot be executed
// gives 127; -1 stands for a failed fork or wait, or a child ended by a signal. `argv` must hold
// at least the program's name.
int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// A test program killed mid-test leaves its pair behind, and a second host-side 10.201.0.1 makes
// the peer unreachable for every later test. Whoever holds the lock owns that address, so any
// other interface carrying it is such a leftover.
void remove_stale_pairs() {
    std::FILE* out = ::popen("ip -o -4 addr show", "r");
    if (out == nullptr) return;
    std::vector<std::string> stale;
    char line[512];
    const std::string needle = std::string(" inet ") + VethNamespace::kHostAddress + "/";
    while (std::fgets(line, sizeof line, out) != nullptr) {
        const std::string text(line);
        if (text.find(needle) == std::string::npos) continue;
        std::istringstream fields(text);
        std::string index, name;
        fields >> index >> name;
        // A name may be printed as name@peer; only the part before the @ names the interface.
        if (const auto at = name.find('@'); at != std::string::npos) name.resize(at);
        if (!name.empty()) stale.push_back(name);
    }
    ::pclose(out);
    // Deleting one end of a veth pair removes the other as well.
    for (const auto& name : stale) run_program({"ip", "link", "del", name});
}

}  // namespace

VethNamespace::VethNamespace(std::string prefix) {
    if (::geteuid() != 0) {
        failure_ = "needs root to create a network namespace and a veth pair";
        return;
    }
    // Every pair uses the same addresses, so test programs that run side by side take turns.
    lock_fd_ = ::open("/tmp/corvantide-veth-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Blocks until the current holder closes its descriptor. The kernel also closes it when a
    // process dies, so a killed test does not keep the lock.
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) {
        failure_ = "cannot take the veth test lock";
        return;
    }
    // Only under the lock: earlier, this could delete the pair of a test still running.
    remove_stale_pairs();
    const std::string id = std::to_string(::getpid());
    // Linux limits interface names to 15 characters; the default prefix with a 7-digit pid takes
    // 10, as in cvA1234567.
    ns_ = prefix + "t" + id;
    host_if_ = prefix + "A" + id;
    peer_if_ = prefix + "B" + id;
    auto ip = [](std::vector<std::string> args) {
        args.insert(args.begin(), "ip");
        return run_program(args) == 0;
    };
    if (!(created_ns_ = ip({"netns", "add", ns_}))) {
        failure_ = "ip netns add failed";
        return;
    }
    if (!(created_link_ = ip({"link", "add", host_if_, "type", "veth", "peer", "name", peer_if_}))) {
        failure_ = "ip link add veth failed";
        return;
    }
    // The peer moves first, because the later `-n` commands look for it inside the namespace. The
    // chain stops at the first step that fails.
    const bool ok = ip({"link", "set", peer_if_, "netns", ns_}) &&
                    ip({"addr", "add", std::string(kHostAddress) + "/24", "dev", host_if_}) &&
                    ip({"link", "set", host_if_, "up"}) &&
                    ip({"-n", ns_, "addr", "add", std::string(kPeerAddress) + "/24", "dev", peer_if_}) &&
                    ip({"-n", ns_, "link", "set", peer_if_, "up"}) && ip({"-n", ns_, "link", "set", "lo", "up"});
    if (!ok) failure_ = "configuring the veth pair failed";
}

VethNamespace::~VethNamespace() {
    // The lock goes last, so that the next program to get it finds the shared address free.
    if (created_link_) run_program({"ip", "link", "del", host_if_});
    if (created_ns_) run_program({"ip", "netns", "del", ns_});
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// The join makes the call synchronous, so `f` may use the caller's locals by reference. `f` must
// not throw: an exception that leaves a thread's function terminates the program.
bool run_in_netns(const std::string& ns_path, const std::function<void()>& f) {
    bool entered = false;
    std::thread t([&] {
        const int fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        // The network namespace is per thread: only this thread moves.
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered) f();
    });
    t.join();
    return entered;
}

sockaddr_in ipv4_endpoint(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

bool run_in_named_netns(const std::string& name, const std::function<void()>& f) {
    // `ip netns` keeps a file for each named namespace in this directory.
    return run_in_netns("/var/run/netns/" + name, f);
}

bool VethNamespace::run_inside(const std::function<void()>& f) const { return run_in_named_netns(ns_, f); }

}  // namespace corvantide::test
