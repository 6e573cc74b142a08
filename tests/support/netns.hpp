#pragma once

// A test host of our own: a veth pair whose far end sits in a network namespace made for the test.
// Needs root; `available()` says why not otherwise, for GTEST_SKIP.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvantide::test {

// Runs a program with an argument vector (no shell); its exit status, or -1 when it could not run.
int run_program(const std::vector<std::string>& argv);

// Runs `f` on a thread that has entered the network namespace at `ns_path` (a file such as
// /var/run/netns/<name>); what it opens (sockets) stays there. False when it cannot be entered.
bool run_in_netns(const std::string& ns_path, const std::function<void()>& f);
// The IPv4 socket address of a dotted address and port, for the tests' own sockets.
sockaddr_in ipv4_endpoint(const char* address, std::uint16_t port);

// The same as run_in_netns for a namespace named as `ip netns` names it.
bool run_in_named_netns(const std::string& name, const std::function<void()>& f);

class VethNamespace {
public:
    static constexpr const char* kHostAddress = "10.201.0.1";
    static constexpr const char* kPeerAddress = "10.201.0.2";

    // Names are `prefix` + "t"/"A"/"B" + the test program's pid, so engineers' suites keep apart.
    explicit VethNamespace(std::string prefix = "cv");
    ~VethNamespace();
    VethNamespace(const VethNamespace&) = delete;
    VethNamespace& operator=(const VethNamespace&) = delete;

    // Empty when the pair is up; otherwise the reason it could not be made.
    const std::string& failure() const { return failure_; }
    const std::string& namespace_name() const { return ns_; }
    // The host-side interface (in our own namespace) and the far side (inside the namespace).
    const std::string& host_interface() const { return host_if_; }
    const std::string& peer_interface() const { return peer_if_; }

    // Runs `f` on a thread that has entered the namespace; what it opens (sockets) stays there.
    // Returns false when the namespace cannot be entered.
    bool run_inside(const std::function<void()>& f) const;

private:
    std::string ns_, host_if_, peer_if_, failure_;
    bool created_ns_ = false, created_link_ = false;
    int lock_fd_ = -1;
};

}  // namespace corvantide::test
