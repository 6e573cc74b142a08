// New short TCP connections at a steady rate, from several long-lived processes, and the peer that
// answers them: the load of a build or a package manager at rates one python3 client cannot reach.
//
//   connect_clients <rate/s> <seconds> <address> <port> [processes (4)]
//   connect_clients --serve <address> <port>
//
// Each client process takes every `processes`-th deadline of the whole rate, paced against the
// monotonic clock so that a late connection is caught up: it connects, sends one request line,
// reads the answer to its end and closes. It stops at the end of its time whether or not it kept
// the rate, and the parent prints the connections made, the rate reached and the failures. The
// peer (one thread, poll) answers every request with a short HTTP answer and closes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

bool address_of(const char* address, const char* port, sockaddr_in& out) {
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    return ::inet_pton(AF_INET, address, &out.sin_addr) == 1;
}

double seconds_between(const timespec& a, const timespec& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

timespec after(const timespec& start, double seconds) {
    timespec due = start;
    due.tv_sec += static_cast<time_t>(seconds);
    due.tv_nsec += static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9);
    if (due.tv_nsec >= 1'000'000'000) {
        due.tv_sec += 1;
        due.tv_nsec -= 1'000'000'000;
    }
    return due;
}

bool one_connection(const sockaddr_in& to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A connection closed by the client would sit a minute in TIME_WAIT and use up the local ports;
    // the peer closes first, as a web server does.
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    static const char request[] = "GET / HTTP/1.0\r\n\r\n";
    ok = ok && ::write(fd, request, sizeof request - 1) == sizeof request - 1;
    char buffer[512];
    for (ssize_t n = 1; ok && n > 0;) {
        n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno != EINTR) ok = false;
    }
    ::close(fd);
    return ok;
}

// Answers every connection once it has read a request, then closes it; never returns.
int serve(const char* address, const char* port) {
    sockaddr_in at{};
    if (!address_of(address, port, at)) return 2;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 4096) != 0) {
        std::perror("connect_clients --serve");
        return 1;
    }
    static const char answer[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return 1;
        std::vector<pollfd> kept{fds[0]};
        if (fds[0].revents & POLLIN) {
            for (;;) {
                const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c < 0) break;
                kept.push_back({c, POLLIN, 0});
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                kept.push_back(fds[i]);
                continue;
            }
            char buffer[512];
            if (::read(fds[i].fd, buffer, sizeof buffer) > 0) (void)!::write(fds[i].fd, answer, sizeof answer - 1);
            ::close(fds[i].fd);
        }
        fds.swap(kept);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) return serve(argv[2], argv[3]);
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr,
                     "usage: %s <rate/s> <seconds> <address> <port> [processes]\n"
                     "       %s --serve <address> <port>\n",
                     argv[0], argv[0]);
        return 2;
    }
    const double rate = std::atof(argv[1]);
    const double seconds = std::atof(argv[2]);
    const long processes = argc == 6 ? std::atol(argv[5]) : 4;
    sockaddr_in to{};
    if (rate <= 0 || seconds <= 0 || processes <= 0 || !address_of(argv[3], argv[4], to)) {
        std::fprintf(stderr, "rate, seconds and processes must be positive, the address IPv4\n");
        return 2;
    }
    const auto total = static_cast<long>(rate * seconds);
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    // Each child reports through a pipe: connections made, then failed.
    int results[2];
    if (::pipe(results) != 0) return 2;
    std::vector<pid_t> children;
    for (long p = 0; p < processes; ++p) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(results[0]);
            long made = 0, failed = 0;
            const timespec end = after(start, seconds);
            for (long i = p; i < total; i += processes) {
                const timespec due = after(start, static_cast<double>(i) / rate);
                while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
                }
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                if (seconds_between(now, end) <= 0) break;
                if (one_connection(to))
                    ++made;
                else
                    ++failed;
            }
            const long counts[2] = {made, failed};
            (void)!::write(results[1], counts, sizeof counts);
            ::_exit(0);
        }
        if (child > 0) children.push_back(child);
    }
    ::close(results[1]);
    long made = 0, failed = 0;
    long counts[2];
    while (::read(results[0], counts, sizeof counts) == sizeof counts) {
        made += counts[0];
        failed += counts[1];
    }
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    timespec end{};
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    const double took = seconds_between(start, end);
    std::printf("%ld connections in %.1f s (%.0f/s) from %ld processes, %ld failed\n", made, took,
                static_cast<double>(made) / took, processes, failed);
    return failed == 0 ? 0 : 1;
}
