// The real agent blocking and unblocking a real peer: the agent runs in one network namespace, the peer
// in another, joined by a veth pair; both are the test's own, so the host's ruleset is never touched.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "platform/child_process.hpp"
#include "support/agent_process.hpp"
#include "support/netns.hpp"
#include "support/paths.hpp"
#include "support/wait.hpp"

namespace corvantide {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both addresses get a /24 prefix in PeerPair, so the connected route is enough for the two ends
// to reach each other.
constexpr const char* kAgentAddress = "198.18.0.1";
constexpr const char* kPeerAddress = "198.18.0.2";

// Runs `f` on a thread inside the network namespace at `ns_path`; false when it cannot be entered.
bool inside(const std::string& ns_path, const std::function<void()>& f) { return test::run_in_netns(ns_path, f); }

struct Answer {
    int status = 0;
    std::string body;
};

// One HTTP/1.1 exchange with the agent on 127.0.0.1:7878 of the calling thread's namespace.
std::optional<Answer> http(const std::string& method, const std::string& path, const std::string& body = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Bounds each recv to 30 seconds: a silent agent then ends the read loop with an error return
    // instead of hanging the test.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7878);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // "Connection: close" is what ends the exchange: the read loop does not look at the reply's
    // Content-Length but reads until the agent closes.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:7878\r\nConnection: close\r\n";
    if (method != "GET") request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a connection closed by the agent into an error return; without it SIGPIPE
    // would kill the test process. A partial send counts as a failure.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto head_end = raw.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters long with the status code at offset 9, so anything shorter
    // has no code to parse.
    if (raw.size() < 12 || head_end == std::string::npos) return std::nullopt;
    Answer a{std::stoi(raw.substr(9, 3)), raw.substr(head_end + 4)};
    // Answers are small; a chunked one carries a single chunk.
    if (raw.substr(0, head_end).find("chunked") != std::string::npos) {
        const auto line_end = a.body.find("\r\n");
        // The chunk size is hexadecimal and ends at the first CRLF. A body of
        // "5\r\nhello\r\n0\r\n\r\n" gives line_end 1 and size 5, which leaves "hello" and drops
        // the closing chunk.
        const std::size_t size = std::stoul(a.body.substr(0, line_end), nullptr, 16);
        a.body = a.body.substr(line_end + 2, size);
    }
    return a;
}

bool tcp_connects(const char* address, unsigned short port) {
    // Non-blocking, so that poll can limit the wait to 3 seconds; a blocking connect whose packets
    // are dropped would keep retrying for much longer.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 3000) == 1) {
            // Poll also wakes up for a refused connection, so being writable is not enough:
            // SO_ERROR is 0 only when the connect succeeded.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            ok = err == 0;
        }
    }
    ::close(fd);
    return ok;
}

// One ICMP echo; true when the peer's reply arrives within a second.
bool ping(const char* address) {
    // A raw ICMP socket needs root or CAP_NET_RAW, and it delivers received packets with their IP
    // header in front.
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    icmphdr echo{};
    echo.type = ICMP_ECHO;
    echo.un.echo.id = htons(static_cast<std::uint16_t>(::getpid()));
    echo.un.echo.sequence = htons(1);
    // Internet checksum: add the 16-bit words, fold the carries back in and invert. The checksum
    // field is still zero here, as it must be. On a little-endian machine with id 0xFFFF the words
    // add up to 0x10107, which folds to 0x0108 and inverts to 0xFEF7.
    std::uint32_t sum = 0;
    const auto* words = reinterpret_cast<const std::uint16_t*>(&echo);
    for (std::size_t i = 0; i < sizeof echo / 2; ++i) sum += words[i];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    echo.checksum = static_cast<std::uint16_t>(~sum);
    bool replied = false;
    if (::sendto(fd, &echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == sizeof echo) {
        const auto deadline = Clock::now() + 1s;
        while (!replied && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Waiting in slices of 100 ms lets the loop recheck the deadline even when nothing
            // arrives.
            if (::poll(&p, 1, 100) != 1) continue;
            char buf[256];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // 28 bytes are the shortest IP header (20) plus the ICMP header (8). The raw socket
            // can also see ICMP from other hosts, so packets from another address are passed over.
            if (n < 28 || from.sin_addr.s_addr != sa.sin_addr.s_addr) continue;
            // The low four bits of the first byte give the IP header length in 32-bit words: 0x45
            // means 5 * 4 = 20, so the ICMP type is at buf[20].
            const std::size_t header = static_cast<std::size_t>(buf[0] & 0x0F) * 4;
            replied = static_cast<std::size_t>(n) > header && buf[header] == ICMP_ECHOREPLY;
        }
    }
    ::close(fd);
    return replied;
}

// Joins stdout and stderr and ignores the exit code, so callers that expect a silent success
// compare the result with an empty string.
std::string nft_in(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", ns, "nft"});
    auto r = platform::run_child(args);
    return r ? r->output + r->error_output : r.error().message();
}

// Agent tests that drive real traffic take turns with the other veth tests (the same lock file), so
// that none of them starves another's capture of time.
class VethTurn {
public:
    VethTurn() : fd_(::open("/tmp/corvantide-veth-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        // Blocks until the current holder closes its descriptor. O_CLOEXEC matters here: a child
        // process that inherited the descriptor would keep the lock after this object is gone.
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~VethTurn() {
        if (fd_ >= 0) ::close(fd_);
    }
    VethTurn(const VethTurn&) = delete;
    VethTurn& operator=(const VethTurn&) = delete;

private:
    int fd_;
};

// Two namespaces of the test's own on a veth pair, named after this process.
class PeerPair {
public:
    // The process id keeps names apart between test processes running at once, and "fwva4194304"
    // still fits the 15 characters Linux allows for an interface name. The && chain stops at the
    // first failing command and leaves ok false; the two made_ flags let the destructor delete
    // just the namespaces that were created.
    PeerPair() {
        const std::string id = std::to_string(::getpid());
        agent_ns = "fwa" + id;
        peer_ns = "fwb" + id;
        auto ip = [](std::vector<std::string> args) {
            args.insert(args.begin(), "ip");
            return test::run_program(args) == 0;
        };
        made_agent_ = ip({"netns", "add", agent_ns});
        made_peer_ = ip({"netns", "add", peer_ns});
        ok = made_agent_ && made_peer_ &&
             ip({"link", "add", "fwva" + id, "netns", agent_ns, "type", "veth", "peer", "name", "fwvb" + id, "netns",
                 peer_ns}) &&
             ip({"-n", agent_ns, "addr", "add", std::string(kAgentAddress) + "/24", "dev", "fwva" + id}) &&
             ip({"-n", peer_ns, "addr", "add", std::string(kPeerAddress) + "/24", "dev", "fwvb" + id}) &&
             ip({"-n", agent_ns, "link", "set", "fwva" + id, "up"}) &&
             ip({"-n", peer_ns, "link", "set", "fwvb" + id, "up"}) && ip({"-n", agent_ns, "link", "set", "lo", "up"}) &&
             ip({"-n", peer_ns, "link", "set", "lo", "up"});
    }
    ~PeerPair() {
        // Deleting a namespace removes the veth ends inside it.
        if (made_agent_) test::run_program({"ip", "netns", "del", agent_ns});
        if (made_peer_) test::run_program({"ip", "netns", "del", peer_ns});
    }
    std::string path(const std::string& ns) const { return "/var/run/netns/" + ns; }

    std::string agent_ns, peer_ns;
    bool ok = false;

private:
    bool made_agent_ = false, made_peer_ = false;
};

// Waits until the agent answers its firewall status view.
bool wait_for_api(const std::function<std::optional<Answer>()>& probe, std::chrono::seconds limit) {
    // A refused connection gives nullopt, which counts as not ready yet, so polling goes on every
    // 50 ms until the limit.
    return test::wait_until(
        [&] {
            const auto a = probe();
            return a && a->status == 200;
        },
        limit, 50ms);
}

TEST(FirewallAgent, BlockAndUnblockReallyCutAndRestoreThePeer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and nftables";
    VethTurn turn;
    PeerPair pair;
    if (!pair.ok) GTEST_SKIP() << "could not make the namespaces and veth pair";

    // The peer listens; the kernel answers connects and pings without our help.
    int listener = -1;
    constexpr unsigned short kPort = 18080;
    // A socket stays in the namespace it was created in, so the listener keeps serving the peer's
    // side after the helper thread has ended.
    ASSERT_TRUE(inside(pair.path(pair.peer_ns), [&] {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kPort);
        ::inet_pton(AF_INET, kPeerAddress, &sa.sin_addr);
        // Nothing calls accept: finished handshakes wait in the backlog, which is all tcp_connects
        // needs to succeed.
        if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 512) != 0) {
            ::close(listener);
            listener = -1;
        }
    }));
    ASSERT_GE(listener, 0);
    // Closes the listener on every way out of the test, including the early return of a failed
    // ASSERT.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } close_listener{listener};

    // A table of someone else's, which delete-all must leave alone.
    ASSERT_EQ(nft_in(pair.agent_ns, {"add", "table", "inet", "other"}), "");
    ASSERT_EQ(nft_in(pair.agent_ns, {"add", "chain", "inet", "other", "c"}), "");
    // The counter in this rule is the text looked for after delete-all to show that the table
    // survived with its content.
    ASSERT_EQ(nft_in(pair.agent_ns, {"add", "rule", "inet", "other", "c", "counter"}), "");

    test::TempDir dir;
    // Declared after pair and dir, so it is destroyed before the namespaces and the working
    // directory are removed.
    test::AgentProcess agent({.workdir = dir.path(), .env = {}, .own_network = false, .netns = pair.agent_ns});
    // A failed ASSERT returns from this lambda only. The test itself goes on, and call then
    // reports status -1 because no answer was stored.
    auto in_agent = [&](const std::function<void()>& f) { ASSERT_TRUE(inside(pair.path(pair.agent_ns), f)); };
    auto call = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
        std::optional<Answer> a;
        in_agent([&] { a = http(method, path, body); });
        return a.value_or(Answer{-1, "no answer"});
    };
    bool ready = false;
    in_agent([&] { ready = wait_for_api([] { return http("GET", "/api/firewall/status"); }, 60s); });
    ASSERT_TRUE(ready) << agent.stdout_text() << agent.stderr_text();
    EXPECT_EQ(agent.stdout_text().find("Firewall unavailable"), std::string::npos) << agent.stdout_text();

    // First is TCP, second is ping. With packets dropped, one call takes about four seconds: up to
    // 3 for the connect and 1 for the echo.
    auto reach = [&] {
        std::pair<bool, bool> r;
        in_agent([&] { r = {tcp_connects(kPeerAddress, kPort), ping(kPeerAddress)}; });
        return r;
    };
    // Baseline: without it, a broken veth setup would look like a working block further down.
    ASSERT_EQ(reach(), std::make_pair(true, true));

    Answer a = call("POST", "/api/firewall/block-ip", R"({"ip":"198.18.0.2","reason":"test"})");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, R"({"action":"blocked","ip":"198.18.0.2","status":"ok"})");
    EXPECT_EQ(reach(), std::make_pair(false, false));
    // Loopback is never matched: the dashboard still answers.
    EXPECT_EQ(call("GET", "/api/firewall/status").status, 200);

    a = call("POST", "/api/firewall/unblock-ip", R"({"ip":"198.18.0.2"})");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(reach(), std::make_pair(true, true));

    // Many clients blocking and unblocking one address at once: every request is answered, the table never
    // holds the rule twice, and the firewall and the bookkeeping end in the same state.
    constexpr int kClients = 50;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // Even i blocks and odd i unblocks, 25 requests of each. The thread enters the namespace
        // itself, since http uses the namespace of its calling thread, and i is copied because the
        // loop goes on changing it.
        clients.emplace_back([&, i] {
            inside(pair.path(pair.agent_ns), [&] {
                const auto r = http("POST", i % 2 == 0 ? "/api/firewall/block-ip" : "/api/firewall/unblock-ip",
                                    R"({"ip":"198.18.0.3"})");
                if (r && r->status == 200) answered++;
            });
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), kClients);
    const std::string table = nft_in(pair.agent_ns, {"list", "table", "inet", "corvantide"});
    // Which request comes last is up to timing, so both outcomes are valid: npos means the address
    // ended unblocked. The checks below only demand at most one rule and a history that agrees.
    const auto first = table.find("Corvantide-Block-IP-198.18.0.3");
    EXPECT_EQ(table.find("Corvantide-Block-IP-198.18.0.3", first == std::string::npos ? 0 : first + 1),
              std::string::npos)
        << table;
    const auto view = json::parse(call("GET", "/api/firewall/rules").body);
    ASSERT_TRUE(view);
    bool row_active = false;
    for (const auto& row : *view->find("history")->as_array()) {
        // Later rows overwrite earlier ones, so the last row listed for this address decides; a
        // null removed_at marks a block still in force.
        if (*row.find("target_value")->as_string() == "198.18.0.3") row_active = row.find("removed_at")->is_null();
    }
    EXPECT_EQ(first != std::string::npos, row_active) << table;

    a = call("POST", "/api/firewall/block-ip", R"({"ip":"198.18.0.0/30"})");
    ASSERT_EQ(a.status, 200) << a.body;
    a = call("POST", "/api/firewall/block-program", R"({"exe_path":"/usr/bin/nc"})");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(R"("enforced":false)"), std::string::npos) << a.body;
    EXPECT_EQ(reach(), std::make_pair(false, false));

    a = call("POST", "/api/firewall/delete-all");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, first == std::string::npos ? R"({"deleted":2,"status":"ok"})" : R"({"deleted":3,"status":"ok"})");
    EXPECT_EQ(nft_in(pair.agent_ns, {"-j", "list", "table", "inet", "corvantide"}).find("\"rule\""), std::string::npos);
    EXPECT_NE(nft_in(pair.agent_ns, {"list", "table", "inet", "other"}).find("counter"), std::string::npos);
    EXPECT_EQ(reach(), std::make_pair(true, true));

    const std::string out = agent.stdout_text();
    EXPECT_NE(out.find(R"(🚫 Firewall: blocked IP 198.18.0.2 (reason: Some("test")))"), std::string::npos) << out;
    EXPECT_NE(out.find("✅ Firewall: unblocked IP 198.18.0.2"), std::string::npos) << out;
}

TEST(FirewallAgent, StartsAndAnswersWhereNftablesRefuses) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    VethTurn turn;
    test::TempDir dir;
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the script before it is run; Linux refuses to execute a file still open for writing.
        std::ofstream(bin / "nft") << "#!/bin/sh\necho 'Error: Operation not permitted' >&2\nexit 1\n";
    }
    std::filesystem::permissions(bin / "nft", std::filesystem::perms::owner_all);
    test::AgentProcess agent({.workdir = dir.path(),
                              .env = {{"PATH", bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}},
                              .own_network = true});
    // Its own namespace exists once it serves; only then is there one to enter.
    ASSERT_TRUE(agent.wait_for_output("http://127.0.0.1:7878", 60s)) << agent.stdout_text() << agent.stderr_text();
    // This namespace has no name under /var/run/netns, so it is entered through the agent's /proc
    // entry.
    const std::string ns = "/proc/" + std::to_string(agent.pid()) + "/ns/net";
    std::optional<Answer> blocked, status;
    bool ready = false;
    ASSERT_TRUE(inside(ns, [&] {
        ready = wait_for_api([] { return http("GET", "/api/firewall/status"); }, 60s);
        blocked = http("POST", "/api/firewall/block-ip", R"({"ip":"198.18.0.2"})");
        status = http("GET", "/api/firewall/status");
    }));
    ASSERT_TRUE(ready) << agent.stdout_text() << agent.stderr_text();
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->status, 400);
    EXPECT_EQ(blocked->body, "block_ip failed: netsh block failed:  Error: Operation not permitted");
    EXPECT_EQ(status->body, R"({"corvantide_rules_count":0,"enabled":false,"profiles":[]})");
    const std::string out = agent.stdout_text();
    const std::string warn = "⚠️ Firewall unavailable, blocks and unblocks will fail: Error: Operation not permitted";
    const auto at = out.find(warn);
    EXPECT_NE(at, std::string::npos) << out;
    // The search resumes behind the first warning, so the failed block request must not have
    // logged it a second time.
    EXPECT_EQ(out.find("Firewall unavailable", at + warn.size()), std::string::npos) << out;
}

}  // namespace
}  // namespace corvantide
