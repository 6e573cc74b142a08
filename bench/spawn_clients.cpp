// Starts new processes at a steady rate, each of which opens one connection and exits at once: the
// short-lived programs whose owners the agent must still name. A shell loop cannot keep the pace
// (each `ip netns exec` alone takes tens of milliseconds under load), so this one program runs in
// the namespace and starts each client itself (posix_spawn, which does not copy the parent's memory
// map), from several starters in turn so that one slow start does not hold up the next.
//
//   spawn_clients <count> <rate/s> <tcp|udp> <address> <port> [starters (4)]
//
// Each client is this program again (exec'd, so a process image of its own): TCP connects, writes
// one line and exits without waiting for an answer; UDP sends one datagram and exits. It prints the
// processes started, the time taken and the achieved rate, and how many clients failed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

int one_client(const char* protocol, const char* address, const char* port) {
    const bool tcp = std::strcmp(protocol, "tcp") == 0;
    const int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    if (fd < 0 || ::inet_pton(AF_INET, address, &to.sin_addr) != 1) return 2;
    static const char line[] = "hello\n";
    if (tcp) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
        return ::write(fd, line, sizeof line - 1) == sizeof line - 1 ? 0 : 1;
    }
    return ::sendto(fd, line, sizeof line - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof line - 1 ? 0
                                                                                                                  : 1;
}

double seconds_since(const timespec& start) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--one") == 0) return one_client(argv[2], argv[3], argv[4]);
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: %s <count> <rate/s> <tcp|udp> <address> <port> [starters]\n", argv[0]);
        return 2;
    }
    const long count = std::atol(argv[1]);
    const double rate = std::atof(argv[2]);
    const long starters = argc == 7 ? std::atol(argv[6]) : 4;
    if (count <= 0 || rate <= 0 || starters <= 0) {
        std::fprintf(stderr, "count, rate and starters must be positive\n");
        return 2;
    }
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 2;

    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    // Each starter takes every `starters`-th deadline and reports its failures by its exit status.
    long failed = 0;
    std::vector<pid_t> started;
    for (long s = 0; s < starters; ++s) {
        const pid_t starter = ::fork();
        if (starter == 0) {
            long own_failed = 0;
            for (long i = s; i < count; i += starters) {
                const double at = static_cast<double>(i) / rate;
                timespec due = start;
                due.tv_sec += static_cast<time_t>(at);
                due.tv_nsec += static_cast<long>((at - static_cast<double>(static_cast<time_t>(at))) * 1e9);
                if (due.tv_nsec >= 1'000'000'000) {
                    due.tv_sec += 1;
                    due.tv_nsec -= 1'000'000'000;
                }
                while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
                }
                char* args[] = {argv[0], const_cast<char*>("--one"), argv[3], argv[4], argv[5], nullptr};
                pid_t child = 0;
                if (::posix_spawn(&child, self, nullptr, nullptr, args, environ) != 0) ++own_failed;
                int status = 0;
                while (::waitpid(-1, &status, WNOHANG) > 0) {
                    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++own_failed;
                }
            }
            int status = 0;
            while (::waitpid(-1, &status, 0) > 0) {
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++own_failed;
            }
            ::_exit(static_cast<int>(own_failed > 250 ? 250 : own_failed));
        }
        if (starter > 0) started.push_back(starter);
    }
    for (pid_t starter : started) {
        int status = 0;
        ::waitpid(starter, &status, 0);
        failed += WIFEXITED(status) ? WEXITSTATUS(status) : count / starters;
    }
    const double took = seconds_since(start);
    std::printf("started %ld processes in %.3f s: %.1f processes/s; %ld failed\n", count, took,
                static_cast<double>(count) / took, failed);
    return failed == 0 ? 0 : 1;
}
