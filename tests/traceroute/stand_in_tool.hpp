#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace corvantide::traceroute::testing {

// A stand-in for the system's tool. Each run notes its target in "started.<target>", prints its first hop,
// then blocks until the test releases that target before it prints the second and ends. Two targets
// misbehave: 198.18.8.8 prints garbage and ends, 198.18.9.9 prints nothing and never ends by itself.
// Both waits block on a named pipe: opening one for reading returns only once a writer holds it, so a
// released target passes at once and the other two wait without a poll.
class StandInTool {
public:
    StandInTool() : path_(dir_.path() / "traceroute") {
        std::ofstream(path_) << R"(#!/bin/sh
for target; do :; done
d=$(dirname "$0")
echo run >> "$d/started.$target"
case "$target" in
  198.18.8.8) echo 'garbage'; echo '1 2 3 4'; exit 0 ;;
  198.18.9.9) mkfifo "$d/never" 2>/dev/null; : < "$d/never"; exit 1 ;;
esac
echo "traceroute to $target ($target), 10 hops max, 60 byte packets"
echo ' 1  198.18.0.2  0.500 ms  0.400 ms  0.300 ms'
mkfifo "$d/release.$target" 2>/dev/null
: < "$d/release.$target"
echo " 2  $target  1.000 ms  1.100 ms  1.200 ms"
)";
        ::chmod(path_.c_str(), 0700);
    }
    ~StandInTool() {
        for (const int fd : held_) ::close(fd);
    }
    StandInTool(const StandInTool&) = delete;
    StandInTool& operator=(const StandInTool&) = delete;

    std::string path() const { return path_.string(); }
    int runs(const std::string& target) const {
        std::ifstream in(dir_.path() / ("started." + target));
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    // Every run of `target`, waiting now or started later, goes on to its second hop.
    void release(const std::string& target) {
        const auto pipe = dir_.path() / ("release." + target);
        ::mkfifo(pipe.c_str(), 0600);  // unless a run made it first
        const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) held_.push_back(fd);
    }

private:
    test::TempDir dir_;
    std::filesystem::path path_;
    std::vector<int> held_;
};

}  // namespace corvantide::traceroute::testing
