#pragma once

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
