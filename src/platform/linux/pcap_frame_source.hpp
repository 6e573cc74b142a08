#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/frame_source.hpp"

namespace corvantide::platform::linux_impl {

struct LiveCaptureOptions {
    bool promiscuous = true;
    // Whole frames: the largest snapshot libpcap takes.
    int snapshot_length = 262144;
    // 0 sets no read time-out: a read blocks until a frame arrives or the source is interrupted.
    int read_timeout_ms = 0;
};

// libpcap live on one interface, promiscuous, each frame handed over as soon as it arrives.
core::Result<std::unique_ptr<FrameSource>> open_live_capture(const std::string& interface,
                                                             const LiveCaptureOptions& options = {});

// A capture file (pcap or pcapng) read frame by frame; its end reads as End.
core::Result<std::unique_ptr<FrameSource>> open_capture_file(const std::string& path);

// The interfaces libpcap can capture on that are also interfaces of the system (pseudo devices
// such as "any" or "nflog" are left out), with their addresses, hardware address and flags.
std::vector<NetworkInterface> list_capture_interfaces();

}  // namespace corvantide::platform::linux_impl
