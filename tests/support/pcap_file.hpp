#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "support/frames.hpp"

namespace corvantide::test {

struct StampedFrame {
    std::chrono::microseconds at;  // after 2025-03-14T09:30:00Z
    Frame frame;
};

// A classic little-endian pcap file of Ethernet frames, snapshot length 262144.
void write_pcap_file(const std::filesystem::path& path, const std::vector<StampedFrame>& frames);

}  // namespace corvantide::test
