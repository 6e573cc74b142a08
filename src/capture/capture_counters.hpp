#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "capture/packet_headers.hpp"

namespace corvantide::capture {

// Frames lost before analysis, written by the capture side and read by the statistics task.
struct CaptureCounters {
    // Cumulative, as the capture socket reports it.
    std::atomic<std::uint64_t> kernel_dropped{0};
    // Cumulative: frames one of our own queues had to drop.
    std::atomic<std::uint64_t> agent_dropped{0};
    // Frames read from the source.
    std::atomic<std::uint64_t> frames_read{0};
    // IP packets whose headers the reading refused, by reason; logged when capture stops.
    PacketErrorCounts packet_errors;
};

// Turns the cumulative counts into the losses of one period.
class DropReport {
public:
    struct Period {
        std::uint64_t total = 0;
        std::uint64_t kernel = 0;
        std::uint64_t agent = 0;
    };

    // The losses since the previous call, or none when neither count grew.
    std::optional<Period> tick(const CaptureCounters& counters) {
        const std::uint64_t kernel = counters.kernel_dropped.load(std::memory_order_relaxed);
        const std::uint64_t agent = counters.agent_dropped.load(std::memory_order_relaxed);
        // A count that went back (a reopened source) starts a new baseline instead of a huge loss.
        const std::uint64_t dk = kernel >= kernel_ ? kernel - kernel_ : kernel;
        const std::uint64_t da = agent >= agent_ ? agent - agent_ : agent;
        kernel_ = kernel;
        agent_ = agent;
        if (dk == 0 && da == 0) return std::nullopt;
        return Period{dk + da, dk, da};
    }

private:
    std::uint64_t kernel_ = 0;
    std::uint64_t agent_ = 0;
};

}  // namespace corvantide::capture
