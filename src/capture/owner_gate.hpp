#pragma once

// Between the capture loop and the analysis: frames whose local port the port map does not know
// wait here, in arrival order, for a refresh that began after they arrived; frames behind them wait
// too, so the analysis sees every frame in the order it was captured. The refreshes themselves run
// on the owner refresher's thread.
//
// Where the kernel tells every port taken and given back (the port map's connect-time records
// tell ports), a frame whose ports nobody holds needs no refresh: it is "unknown" at once, and
// only frames of sockets made since the last refresh wait for one (see port_claims.hpp).
//
// A frame that waited is analysed as at its arrival: the analysis' clocks, the port map's ageing
// of recent owners and the packet ring all see it as if it had been analysed when it was read, so
// nothing the analysis leaves behind depends on how long a refresh took. The ring takes each frame
// as it is handed on, so that a dump made for a frame holds the frames up to it and none after.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "capture/analysis/packet_analysis.hpp"
#include "capture/capture_counters.hpp"
#include "capture/frame_time.hpp"
#include "capture/owner_refresher.hpp"
#include "capture/port_claims.hpp"
#include "capture/port_mapper.hpp"

namespace corvantide::capture {

class PacketSink;
class PcapRing;

// The capture time a frame is stored in the ring with.
struct RingStamp {
    std::uint32_t sec = 0;
    std::uint32_t usec = 0;
};

// The owner lookup a frame will cause in the analysis: its protocol and its two ends.
struct OwnerKey {
    bool tcp = true;
    PacketEnds ends;
};

// None for frames the analysis resolves no owner for (ARP, other EtherTypes, IP packets that are
// not TCP or UDP or too short for their ports).
std::optional<OwnerKey> owner_key(std::span<const std::uint8_t> frame);

// Hands a frame of 14 bytes or more to the sink by its EtherType.
void dispatch_frame(PacketSink& sink, std::span<const std::uint8_t> frame);

// What may wait for an owner at once; past either bound a frame is dropped and counted.
struct OwnerQueueLimits {
    std::size_t frames = 65536;
    std::size_t bytes = std::size_t{32} << 20;
};

class OwnerGate {
public:
    using Limits = OwnerQueueLimits;

    // Sets the map's misses to wait for the refresher instead of refreshing where they happen.
    // `ring`, when given, stores every frame (short ones included) as it is handed on.
    OwnerGate(PortMapper& port_map, OwnerRefresher& refresher, PacketSink& sink, PcapRing* ring = nullptr,
              CaptureCounters* counters = nullptr, Limits limits = {});
    OwnerGate(const OwnerGate&) = delete;
    OwnerGate& operator=(const OwnerGate&) = delete;

    // The map's first refresh, waited for before any frame.
    void start();
    // One frame as read. A frame of 14 bytes or more asks for the 2-s refresh when it is due; it
    // is stored and analysed at once when nothing waits before it and its owner is known, else
    // queued (or dropped and counted when the queue is full). A shorter one is only stored, in its
    // place among the others.
    void frame(std::span<const std::uint8_t> frame, RingStamp stamp = {});
    // Applies the refreshes that have completed and analyses the frames they answer; for the
    // loop's read time-outs, when no frame comes to do it.
    void poll();
    // Capture has ended: waits for the refreshes the queued frames need and analyses them all.
    void finish();

    // Frames that find the queue full wait for refreshes to make room instead of being dropped:
    // for a source that holds its frames while the reader waits (a file).
    void wait_when_full(bool wait) noexcept { wait_when_full_ = wait; }

    std::size_t queued() const noexcept { return queue_.size(); }
    std::uint64_t dropped() const noexcept { return dropped_; }
    // Frames whose ports nobody held, handed on as "unknown" without a refresh.
    std::uint64_t unknown_at_once() const noexcept { return unknown_at_once_; }

private:
    // How a waiting frame leaves the queue.
    enum class Until : std::uint8_t {
        Known,    // its owner is known as at its arrival, or a refresh after it was applied
        Refresh,  // a refresh after it was applied (its port was taken anew since the last one)
        Now,      // nobody holds its ports: as soon as it is the head
    };
    struct Waiting {
        std::uint64_t seq = 0;
        std::optional<OwnerKey> key;
        // The IPv4 reading the key came from, its payload within `bytes`.
        std::optional<analysis::Ipv4Transport> transport;
        Until until = Until::Known;
        RingStamp stamp;
        FrameTime arrival;
        // The port map's clock at the arrival.
        std::chrono::steady_clock::time_point owners_at;
        std::vector<std::uint8_t> bytes;
    };

    // The waiting frames, oldest first, in slots that keep their byte buffers from one frame to
    // the next: once the ring has grown to the depth a burst needs, a frame that waits costs the
    // copy of its bytes and no allocation. Buffers of free slots are kept within a count and a
    // total size; past those, a frame handed on gives its buffer back, so a burst of large frames
    // does not stay held once it has passed.
    class WaitRing {
    public:
        bool empty() const noexcept { return size_ == 0; }
        std::size_t size() const noexcept { return size_; }
        Waiting& front() noexcept { return slots_[head_]; }
        // The slot behind the last one, its buffer emptied (its capacity kept when it had one).
        Waiting& push();
        void pop();

    private:
        void grow();
        std::vector<Waiting> slots_;
        std::size_t head_ = 0;
        std::size_t size_ = 0;
        // Buffers held by free slots: how many, and their capacities summed.
        std::size_t spare_count_ = 0;
        std::size_t spare_bytes_ = 0;
    };

    bool knows(const OwnerKey& key) const;
    // The same, with the recent owners aged as at `at`.
    bool knows(const OwnerKey& key, std::chrono::steady_clock::time_point at) const;
    void enqueue(std::uint64_t seq, std::optional<OwnerKey> key, std::span<const std::uint8_t> frame, RingStamp stamp,
                 std::chrono::steady_clock::time_point owners_at, Until until = Until::Known,
                 const analysis::Ipv4Transport* transport = nullptr);
    void take_port_events();
    void store(std::span<const std::uint8_t> frame, RingStamp stamp);
    void ask_for(std::uint64_t seq);
    void apply(std::vector<CompletedRefresh> done);
    // Analyses the queue's head for as long as it needs no further refresh.
    void drain();
    void pop();
    // Analyses the head as at its arrival.
    void dispatch_head();

    PortMapper& port_map_;
    OwnerRefresher& refresher_;
    PacketSink& sink_;
    PcapRing* ring_;
    CaptureCounters* counters_;
    Limits limits_;
    PortClaims claims_;

    WaitRing queue_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t seq_ = 0;  // frames counted so far
    // The frame count when a refresh was last asked for: every frame counted before it is
    // answered by a refresh still to come or applied.
    std::uint64_t asked_at_ = 0;
    // The frame count at which the latest applied refresh began.
    std::uint64_t applied_after_ = 0;
    bool cadence_asked_ = false;
    bool wait_when_full_ = false;
    std::uint64_t dropped_ = 0;
    std::uint64_t unknown_at_once_ = 0;
};

}  // namespace corvantide::capture
