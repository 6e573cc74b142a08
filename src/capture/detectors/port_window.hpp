#pragma once

// The ports one source sent to within a window, with the number of different ones kept as ports
// come and go. The scan, probe and brute-force detectors ask that number for every SYN, and a
// scanner's window holds hundreds of ports: counting them afresh each time was the largest cost of
// hostile traffic. A window still within its inline room (most sources send a port or two) keeps no
// count and is counted when asked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/detectors/detector_types.hpp"
#include "capture/detectors/sliding_window.hpp"

namespace corvantide::capture::detectors {

class PortWindow {
public:
    PortWindow() = default;
    PortWindow(PortWindow&&) noexcept = default;
    PortWindow& operator=(PortWindow&&) noexcept = default;
    PortWindow(const PortWindow& other) : list_(other.list_) {
        if (other.counts_) counts_ = std::make_unique<std::vector<PortCount>>(*other.counts_);
    }
    PortWindow& operator=(const PortWindow& other) {
        if (this != &other) *this = PortWindow(other);
        return *this;
    }

    // As record_observation: prunes, appends (port, now) and keeps at most `bound` newest (0: no bound).
    void record(std::uint16_t port, Instant now, Duration window, std::size_t bound);

    // Observations in the window.
    std::size_t size() const noexcept { return list_.size(); }
    // Different ports in the window.
    std::size_t distinct() const noexcept;
    // The `at_most` lowest different ports, ascending.
    std::vector<std::uint16_t> ascending(std::size_t at_most) const;

    using Observations = ObservationWindow<std::uint16_t, 2, std::uint16_t>;
    const Observations& observations() const noexcept { return list_; }
    // The largest bound `record` takes.
    static constexpr std::size_t kMaxBound = Observations::kMaxCapacity;

private:
    static constexpr std::size_t kUncounted = 2;  // the ring's inline room
    struct PortCount {
        std::uint16_t port;
        std::uint32_t count;
    };
    void count_in(std::uint16_t port);
    void count_out(std::uint16_t port);

    Observations list_;
    // Ascending by port, every port of the window once; kept from the moment the list first outgrew
    // its inline room. Behind a pointer: a flood of spoofed sources fills these maps with windows of
    // one port, and the size of each entry is what such a flood costs in cache misses.
    std::unique_ptr<std::vector<PortCount>> counts_;
};

}  // namespace corvantide::capture::detectors
