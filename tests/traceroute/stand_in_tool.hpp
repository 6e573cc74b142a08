#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/paths.hpp"

namespace corvantide::traceroute::testing {

using namespace std::chrono_literals;

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A stand-in for the system's tool. Each run notes its target in "started.<target>", prints its first hop,
// then waits until "release.<target>" exists before it prints the second and ends. Two targets misbehave:
// 198.18.8.8 prints garbage and ends, 198.18.9.9 prints nothing and never ends by itself.
class StandInTool {
public:
    StandInTool() : path_(dir_.path() / "traceroute") {
        std::ofstream(path_) << R"(#!/bin/sh
for target; do :; done
d=$(dirname "$0")
echo run >> "$d/started.$target"
case "$target" in
  198.18.8.8) echo 'garbage'; echo '1 2 3 4'; exit 0 ;;
  198.18.9.9) while :; do sleep 1; done ;;
esac
echo "traceroute to $target ($target), 10 hops max, 60 byte packets"
echo ' 1  198.18.0.2  0.500 ms  0.400 ms  0.300 ms'
while [ ! -e "$d/release.$target" ]; do sleep 0.02; done
echo " 2  $target  1.000 ms  1.100 ms  1.200 ms"
)";
        ::chmod(path_.c_str(), 0700);
    }

    std::string path() const { return path_.string(); }
    int runs(const std::string& target) const {
        std::ifstream in(dir_.path() / ("started." + target));
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    void release(const std::string& target) const { std::ofstream(dir_.path() / ("release." + target)) << "go"; }

private:
    test::TempDir dir_;
    std::filesystem::path path_;
};

}  // namespace corvantide::traceroute::testing
