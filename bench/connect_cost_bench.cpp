// What the connect-time owner program costs the process that connects or sends: a loop of TCP
// connects (and one of UDP sends) to loopback, timed with the program detached and attached, in
// alternating rounds so that a drift of the machine's load falls on both alike.
//
// Usage (root): connect_cost_bench [connects per round (20000)] [rounds (5)]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/linux/bpf_connect_owners.hpp"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

std::uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Nanoseconds per connect: socket, connect (established on loopback), close with a reset so no
// port is left in TIME_WAIT.
double connect_round(std::uint16_t port, int count) {
    const auto to = loopback(port);
    const linger reset{1, 0};
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            std::perror("connect");
            std::exit(1);
        }
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

// Nanoseconds per datagram sent by one socket with sendto.
double send_round(std::uint16_t port, int count) {
    const auto to = loopback(port);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
    ::close(fd);
    return ns;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto any = loopback(0);
    ::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::listen(listener, 4096);
    const std::uint16_t tcp_port = bound_port(listener);
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop) {
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) ::close(c);
        }
    });
    const int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::bind(sink, reinterpret_cast<sockaddr*>(&any), sizeof any);
    const std::uint16_t udp_port = bound_port(sink);
    // The sink's queue fills and then drops: the sender's cost is what is measured.

    std::vector<double> tcp_off, tcp_on, udp_off, udp_on;
    for (int r = 0; r < rounds; ++r) {
        tcp_off.push_back(connect_round(tcp_port, count));
        udp_off.push_back(send_round(udp_port, count * 5));
        auto loaded = corvantide::platform::linux_impl::BpfConnectOwners::open();
        if (!loaded) {
            std::fprintf(stderr, "connect_cost_bench: the program does not load: %s\n",
                         loaded.error().message().c_str());
            return 1;
        }
        tcp_on.push_back(connect_round(tcp_port, count));
        udp_on.push_back(send_round(udp_port, count * 5));
    }
    stop = true;
    const int wake = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto to = loopback(tcp_port);
    (void)::connect(wake, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    acceptor.join();
    ::close(wake);

    const double tcp_a = median(tcp_off), tcp_b = median(tcp_on), udp_a = median(udp_off), udp_b = median(udp_on);
    std::printf(
        "TCP connect+close, %d per round, median of %d rounds: detached %.2f us, attached %.2f us, cost %+.2f us\n",
        count, rounds, tcp_a / 1000, tcp_b / 1000, (tcp_b - tcp_a) / 1000);
    std::printf("UDP sendto, %d per round, median of %d rounds: detached %.2f us, attached %.2f us, cost %+.2f us\n",
                count * 5, rounds, udp_a / 1000, udp_b / 1000, (udp_b - udp_a) / 1000);
    return 0;
}
