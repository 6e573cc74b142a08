#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/frame_source.hpp"

namespace corvantide::platform::linux_impl {

struct LiveCaptureOptions {
    bool promiscuous = true;
    // Whole frames: the largest snapshot libpcap takes.
    int snapshot_length = 262144;
    // Frames are handed over a block at a time; a block that is not full is handed over after
    // this long, so a quiet link holds no frame longer. With no time-out at all a block would
    // wait for ever to fill.
    int read_timeout_ms = 10;
    // The kernel's ring: it absorbs a burst while one frame's analysis runs long.
    int buffer_bytes = 64 * 1024 * 1024;
};

// The frames a capture socket received before it was held, which a worker that joins a fanout group
// passes over (the group gives them to the other workers). Counted, not told by their stamps alone:
// the stamps are wall-clock time, and a clock stepped back after the hold would make every later
// frame look older than it for as long as the step. A frame stamped after the hold ends the skipping
// early (a clock stepped forward, or frames the count took for held that were not).
class HeldFrames {
public:
    HeldFrames() = default;
    HeldFrames(std::uint64_t count, std::chrono::microseconds held_at) : count_(count), held_at_(held_at) {}

    // True when the frame stamped `at` (since the epoch) is one to pass over.
    bool skip(std::chrono::microseconds at) {
        if (count_ == 0) return false;
        if (at > held_at_) {
            count_ = 0;
            return false;
        }
        --count_;
        return true;
    }

private:
    std::uint64_t count_ = 0;
    std::chrono::microseconds held_at_{0};
};

// libpcap live on one interface, promiscuous, frames read from the kernel's ring in blocks.
core::Result<std::unique_ptr<FrameSource>> open_live_capture(const std::string& interface,
                                                             const LiveCaptureOptions& options = {});

// `count` live sources on the interface, one per capture worker, over which the kernel spreads the
// frames by platform::fanout_worker with these local IPv4 addresses (host order).
core::Result<std::vector<std::unique_ptr<FrameSource>>> open_live_capture_workers(
    const std::string& interface, std::size_t count, std::span<const std::uint32_t> local_ipv4,
    const LiveCaptureOptions& options = {});

// A capture file (pcap or pcapng) read frame by frame; its end reads as End.
core::Result<std::unique_ptr<FrameSource>> open_capture_file(const std::string& path);

// The interfaces libpcap can capture on that are also interfaces of the system (pseudo devices
// such as "any" or "nflog" are left out), with their addresses, hardware address and flags.
std::vector<NetworkInterface> list_capture_interfaces();

}  // namespace corvantide::platform::linux_impl
