#pragma once

// Replays of a capture file through the real capture loop and the whole analysis, shared by the
// analysis tests and the analysis benchmark: the owner of the capture's local ports, GeoIP from
// range tables, a source that steps the analysis clocks to each frame's time, and the run itself.
// Free of the test framework, so the benchmarks build it too.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/analysis/packet_analysis.hpp"
#include "capture/capture_loop.hpp"
#include "capture/port_mapper.hpp"
#include "platform/socket_table.hpp"
#include "threat_intel/geoip.hpp"

namespace corvantide::test {

// The one process that owns every port of `owned_ports`.
inline constexpr std::uint32_t kReplayOwnerPid = 4242;

// A socket table that lists the same rows at every refresh.
struct FixedSockets final : platform::SocketTable {
    std::vector<platform::SocketEntry> rows;
    core::Result<std::vector<platform::SocketEntry>> read() override { return rows; }
};

// Every local TCP and UDP port the capture's IPv4 frames use on 192.168.1.10, and the local IPv6
// TCP ports of 2001:db8::10 (the traffic mix's own addresses), owned by kReplayOwnerPid.
std::vector<platform::SocketEntry> owned_ports(const std::string& capture_path);

// The name, path and command line of kReplayOwnerPid; none for any other pid.
std::optional<capture::ProcessEventRecord> replay_owner(std::uint32_t pid);

// GeoIP from range tables alone: 4096 blocks of 2^20 addresses, alternately US and DE, each its
// own ASN.
std::shared_ptr<threat_intel::GeoIp> range_geoip();

// Opens a capture file for the loop; as each frame is read, `wall` becomes its capture time and
// `now` the same distance from a steady origin of 1000 h.
capture::FrameSourceOpener clocked_capture_file(std::string path, std::chrono::steady_clock::time_point& now,
                                                std::chrono::system_clock::time_point& wall);

// Runs every frame that `open` gives through the capture loop and the analysis, into `flows` and
// `traffic`. The analysis sink, with whatever it still held, is gone when this returns.
capture::CaptureEnd replay_capture(const capture::FrameSourceOpener& open,
                                   std::shared_ptr<capture::analysis::PacketContext> ctx, capture::PortMapper& mapper,
                                   capture::LocalAddrs local, std::shared_ptr<capture::FlowTable> flows,
                                   std::shared_ptr<capture::AppTrafficMap> traffic,
                                   capture::CaptureLoopClocks clocks = {});

}  // namespace corvantide::test
