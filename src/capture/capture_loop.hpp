#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "capture/capture_counters.hpp"
#include "capture/frame_time.hpp"
#include "capture/packet_headers.hpp"
#include "capture/pcap_buffer.hpp"
#include "capture/port_mapper.hpp"
#include "core/error.hpp"
#include "core/now.hpp"
#include "platform/frame_source.hpp"

namespace corvantide::capture {

// Where the loop hands each frame after the ring and the port-map refresh: the per-packet analysis
// for IPv4 and the reduced IPv6 and ARP handlers.
class PacketSink {
public:
    virtual ~PacketSink() = default;
    // Read for a frame that must wait for its owner, so that it is analysed as at its arrival.
    virtual FrameTime arrival_time() { return {}; }
    // The time the next frames handed over are analysed at; none: the clocks as they are.
    virtual void analyse_as_at(const FrameTime* /*arrival*/) {}
    // The bytes from the IPv4 header to the end of the frame (at least 20).
    virtual void on_ipv4(std::span<const std::uint8_t> packet) = 0;
    // Whole frames: IPv6 with at least 40 bytes after the Ethernet header; ARP of 42 bytes or more.
    virtual void on_ipv6(std::span<const std::uint8_t> frame) = 0;
    // The same two with the reading of their headers that whoever handed them on made (none: the
    // views refused them, or the protocol is neither TCP nor UDP); a sink that reads the headers
    // takes it instead of reading them again.
    virtual void on_ipv4_read(std::span<const std::uint8_t> packet, const std::optional<TransportReading>& /*read*/) {
        on_ipv4(packet);
    }
    virtual void on_ipv6_read(std::span<const std::uint8_t> frame, const std::optional<TransportReading>& /*read*/) {
        on_ipv6(frame);
    }
    virtual void on_arp(std::span<const std::uint8_t> frame) = 0;
};

enum class CaptureEnd : std::uint8_t {
    OpenFailed,  // the channel could not be opened or is not Ethernet
    ReadFailed,  // a read failed other than by a time-out
    Finished,    // the source ended (end of a file, or interrupted)
};

struct CaptureLoopClocks {
    // Stamps the frames in the ring; the port map keeps its own steady clock.
    core::WallNow wall;
    // Measures the draining after a stop.
    core::SteadyNow monotonic = {};
};

// Asked between reads; true ends the loop as a finished capture (the agent is stopping).
using CaptureStopCheck = std::function<bool()>;

// How long a live source may still be read after a stop while frames keep coming: the system's
// ring holds what arrived before the stop, and the flows those frames make must still be written
// within the stop's time.
inline constexpr std::chrono::milliseconds kStopDrainLimit{2000};

using FrameSourceOpener = std::function<core::Result<std::unique_ptr<platform::FrameSource>>()>;

// The capture thread's body: opens the source, refreshes the port map once, then for every frame
// stamps it with the wall clock as it is read and stores it in the ring (in capture order, as it
// is handed on), keeps the port map fresh (every 2 s) for frames of 14 bytes or more and
// dispatches by EtherType. Blocks until capture ends for good.
// `counters`, when given, grows by the frames read and the system's drops, brought up to date on
// every read time-out and every 1024 frames. `stop`, when given, is asked after every read, so a
// stop is seen within one read time-out; a live source is then read on until a read finds nothing
// (the frames the system held when the stop came are analysed), for at most kStopDrainLimit.
CaptureEnd run_capture_loop(const FrameSourceOpener& open, PcapRing& ring, GatedPortMap port_map, PacketSink& sink,
                            CaptureLoopClocks clocks = {}, CaptureCounters* counters = nullptr,
                            const CaptureStopCheck& stop = {});

}  // namespace corvantide::capture
