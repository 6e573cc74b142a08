#pragma once

// Between the capture loop and the analysis: frames whose local port the port map does not know
// wait here, in arrival order, for a refresh that began after they arrived; frames behind them wait
// too, so the analysis sees every frame in the order it was captured. The refreshes themselves run
// on the owner refresher's thread.
//
// Where the kernel tells every port taken and given back (the port map's connect-time records
// tell ports), the events name the flows: a port taken is held by the process that took it from
// the next frame on, a frame whose ports nobody holds is "unknown" at once (see port_claims.hpp),
// and the tables are read on the 2-s cadence, or when the kernel lost events. Only a process the
// port map has no name for makes its frames wait, for a naming of that process alone.
//
// A frame that waited is analysed as at its arrival: the analysis' clocks, the port map's ageing
// of recent owners and the packet ring all see it as if it had been analysed when it was read, so
// nothing the analysis leaves behind depends on how long a refresh took. The ring takes each frame
// as it is handed on, so that a dump made for a frame holds the frames up to it and none after.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture/capture_counters.hpp"
#include "capture/frame_time.hpp"
#include "capture/owner_refresher.hpp"
#include "capture/packet_headers.hpp"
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

// Hands a frame of 14 bytes or more to the sink by its EtherType, with the reading of its headers
// when one was made (for an IP frame).
void dispatch_frame(PacketSink& sink, std::span<const std::uint8_t> frame,
                    const std::optional<TransportReading>* read = nullptr);

// What may wait for an owner at once; past either bound a frame is dropped and counted.
struct OwnerQueueLimits {
    std::size_t frames = 65536;
    std::size_t bytes = std::size_t{32} << 20;
};

// How a waiting frame leaves the gate's queue.
enum class WaitUntil : std::uint8_t {
    Known,  // its owner is known as at its arrival, or a refresh after it was applied
    Named,  // its port's taker has been named, or a refresh after it was applied
    Now,    // nobody holds its ports: as soon as it is the head
};

// A frame waiting in the gate, its bytes in the queue's arena.
struct WaitingFrame {
    std::uint64_t seq = 0;
    std::optional<OwnerKey> key;
    // The reading the key came from, handed on with the frame; its payload, which lay in the frame
    // as read, is found again in the frame's copy by `payload_at`.
    std::optional<TransportReading> read;
    std::uint32_t payload_at = 0;
    std::uint32_t payload_size = 0;
    WaitUntil until = WaitUntil::Known;
    // Copied to the arena's start, behind frames still held at its end.
    bool lap = false;
    RingStamp stamp;
    FrameTime arrival;
    // The port map's clock at the arrival.
    std::chrono::steady_clock::time_point owners_at;
    // Where the frame's bytes lie in the arena.
    std::size_t at = 0;
    std::uint32_t length = 0;
};

// The waiting frames, oldest first. Their bytes follow one another in one arena used as a ring,
// so the copy of a frame that waits lands just past the last one's, in memory the frames before
// it have just used; a frame that does not fit before the arena's end goes to its start when the
// frames there have left. Once slots and arena have grown to the depth a burst needs, a frame
// that waits costs the copy of its bytes and no allocation. Past the sizes kept, slots and arena
// are given back only once the queue has stayed within those sizes for a while, so bursts that
// come one after another do not give them back and grow them again each time.
class WaitRing {
public:
    static constexpr std::size_t kKeptSlots = 4096;  // a power of two, as every size of the slots is
    static constexpr std::size_t kKeptBytes = std::size_t{8} << 20;
    static constexpr std::size_t kFirstBytes = std::size_t{64} << 10;
    static constexpr std::chrono::seconds kCalm{5};

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    WaitingFrame& front() noexcept { return slots_[head_]; }
    std::span<const std::uint8_t> bytes(const WaitingFrame& w) const noexcept {
        return {arena_.get() + w.at, w.length};
    }
    // The slot behind the last one, `frame` copied into the arena. The arena grows to no more than
    // `bound` bytes unless the frames held and this one need more.
    WaitingFrame& push(std::span<const std::uint8_t> frame, std::size_t bound = SIZE_MAX);
    void pop();
    // For an empty queue: what it holds past the sizes kept goes back once it has stayed within
    // them for kCalm (the first call after a burst starts that time).
    void settle(std::chrono::steady_clock::time_point now);
    // More than the kept sizes is held.
    bool holds_extra() const noexcept { return extra_; }
    // Whether `settle` has anything to do: a burst to see out, or memory it grew to give back.
    bool unsettled() const noexcept { return burst_ || extra_; }
    std::size_t slot_capacity() const noexcept { return slots_.size(); }
    std::size_t byte_capacity() const noexcept { return arena_size_; }

private:
    void grow_slots();
    // Copies the frames held to the start of a larger arena, in order, leaving room for `more`.
    void grow_arena(std::size_t more, std::size_t bound);
    // Where `length` more bytes fit, or npos.
    std::size_t place(std::size_t length, bool& lap) noexcept;
    void note_extra() noexcept;

    std::vector<WaitingFrame> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::unique_ptr<std::uint8_t[]> arena_;
    std::size_t arena_size_ = 0;
    std::size_t tail_ = 0;  // where the next frame's bytes go
    // The frames held run past the arena's end onto its start.
    bool wrapped_ = false;
    bool extra_ = false;
    // The frames since the queue last emptied went past the kept sizes.
    bool burst_ = false;
    std::chrono::steady_clock::time_point calm_since_{};
};

class OwnerGate {
public:
    using Limits = OwnerQueueLimits;

    // Sets the map's misses to wait for the refresher instead of refreshing where they happen.
    // `ring`, when given, stores every frame (short ones included) as it is handed on.
    OwnerGate(GatedPortMap port_map, OwnerRefresher& refresher, PacketSink& sink, PcapRing* ring = nullptr,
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
    const WaitRing& queue() const noexcept { return queue_; }
    std::uint64_t dropped() const noexcept { return dropped_; }
    // Frames whose ports nobody held, handed on as "unknown" without a refresh.
    std::uint64_t unknown_at_once() const noexcept { return unknown_at_once_; }

private:
    using Until = WaitUntil;

    bool knows(const OwnerKey& key) const;
    // The same, with the recent owners aged as at `at`.
    bool knows(const OwnerKey& key, std::chrono::steady_clock::time_point at) const;
    void enqueue(std::uint64_t seq, std::optional<OwnerKey> key, std::span<const std::uint8_t> frame, RingStamp stamp,
                 std::chrono::steady_clock::time_point owners_at, Until until = Until::Known,
                 const TransportReading* read = nullptr);
    void take_port_events();
    // Holds the ports the last taking told of in the port map, asking names for pids it has none for.
    void hold_ports();
    void store(std::span<const std::uint8_t> frame, RingStamp stamp);
    void ask_for(std::uint64_t seq);
    void apply(std::vector<CompletedRefresh> done);
    // Analyses the queue's head for as long as it needs no further refresh.
    void drain();
    void pop();
    // Analyses the head as at its arrival.
    void dispatch_head();

    GatedPortMap port_map_;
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
    std::vector<std::uint32_t> unnamed_pids_;
    bool wait_when_full_ = false;
    std::uint64_t dropped_ = 0;
    std::uint64_t unknown_at_once_ = 0;
};

}  // namespace corvantide::capture
