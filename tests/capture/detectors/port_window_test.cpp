// The scan, probe and brute-force detectors read the count of different ports a source used from
// a window that keeps it as ports come and go; it must always be the count a fresh pass over the
// window gives, through expiry, the length bound, a clock that steps back, and a busy window that
// empties and fills again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "capture/detectors/detector_test_packets.hpp"
#include "capture/detectors/port_window.hpp"

namespace corvantide::capture::detectors {
namespace {

using testing::at;

struct Step {
    std::uint16_t port;
    double second;
};

// What a fresh pass over the window's observations says.
std::vector<std::uint16_t> naive_ascending(const PortWindow& w) {
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < w.observations().size(); ++i) ports.push_back(w.observations()[i].value);
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

// Records every step into a PortWindow and into a plain window, checking after each that both keep
// the same observations and that the kept count and list are the naive ones.
void expect_counts_of_a_fresh_pass(const std::vector<Step>& steps, std::size_t bound, const char* name) {
    PortWindow counted;
    ObservationWindow<std::uint16_t, 4> plain;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Instant now = at(steps[i].second);
        counted.record(steps[i].port, now, std::chrono::seconds(10), bound);
        record_observation(plain, steps[i].port, now, std::chrono::seconds(10), bound);
        ASSERT_EQ(counted.size(), plain.size()) << name << " step " << i;
        for (std::size_t k = 0; k < plain.size(); ++k)
            ASSERT_EQ(counted.observations()[k].value, plain[k].value) << name << " step " << i;
        const std::vector<std::uint16_t> all = naive_ascending(counted);
        ASSERT_EQ(counted.distinct(), all.size()) << name << " step " << i;
        ASSERT_EQ(counted.ascending(all.size() + 3), all) << name << " step " << i;
        const std::vector<std::uint16_t> first3(all.begin(), all.begin() + std::min<std::ptrdiff_t>(3, all.size()));
        ASSERT_EQ(counted.ascending(3), first3) << name << " step " << i;
    }
    // A copy (as a map's read hands out) counts on alone; the original is left as it was.
    PortWindow copy = counted;
    const std::vector<std::uint16_t> before = counted.ascending(1000);
    copy.record(4242, at(steps.empty() ? 0 : steps.back().second), std::chrono::seconds(10), bound);
    EXPECT_EQ(counted.ascending(1000), before) << name;
    EXPECT_EQ(copy.distinct(), naive_ascending(copy).size()) << name;
    PortWindow moved = std::move(copy);
    EXPECT_EQ(moved.ascending(1000), naive_ascending(moved)) << name;
}

std::vector<Step> ramp(std::uint16_t first, int n, double start, double gap, int repeat_every = 0) {
    std::vector<Step> steps;
    for (int i = 0; i < n; ++i) {
        const int k = repeat_every ? i % repeat_every : i;
        steps.push_back({static_cast<std::uint16_t>(first + k), start + i * gap});
    }
    return steps;
}

std::vector<Step> joined(std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(PortWindow, KeepsTheCountOfAFreshPass) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::size_t bound;
    } const cases[] = {
        {"few ports, repeats, never counted", {{80, 0}, {80, 1}, {443, 2}, {80, 3}}, 0},
        {"a scan past the inline room", ramp(1, 40, 0, 0.01), 0},
        {"the same ports again and again", ramp(1000, 200, 0, 0.01, 7), 0},
        {"bound drops the oldest, repeated ports leave one by one", ramp(1, 300, 0, 0.001, 40), 16},
        {"all expire, then a few come back uncounted in number",
         joined({ramp(1, 30, 0, 0.1), {{5, 30}, {5, 31}, {6, 32}}, ramp(100, 10, 33, 0.1)}), 0},
        {"half expire at the window's edge", joined({ramp(1, 10, 0, 1), ramp(1, 10, 10, 0.5)}), 0},
        {"clock back: older ones go from inside the list",
         joined({ramp(1, 20, 100, 0.1), {{7, 50}, {8, 112}, {9, 112.5}}, ramp(40, 8, 113, 0.1)}), 0},
        {"port 0 and 65535", {{0, 0}, {65535, 0}, {0, 1}, {1, 2}, {2, 3}, {65535, 4}, {3, 5}, {0, 20}}, 0},
    };
    for (const auto& c : cases) expect_counts_of_a_fresh_pass(c.steps, c.bound, c.name);
}

TEST(PortWindow, KeepsTheCountOfAFreshPassOverALongRandomRun) {
    std::vector<Step> steps;
    std::uint32_t x = 7;
    double t = 1000;
    for (int i = 0; i < 4000; ++i) {
        x = x * 1103515245U + 12345U;
        // Bursts, quiet spells that empty the window, and the odd step back.
        const unsigned r = (x >> 16) % 100;
        t += r == 0 ? -25.0 : r < 3 ? 11.0 : static_cast<double>((x >> 8) % 100) / 200.0;
        steps.push_back({static_cast<std::uint16_t>((x >> 4) % 300), t});
    }
    expect_counts_of_a_fresh_pass(steps, 128, "random");
}

}  // namespace
}  // namespace corvantide::capture::detectors
