#include "capture/capture_loop.hpp"

#include <optional>

#include "capture/owner_gate.hpp"
#include "capture/owner_refresher.hpp"
#include "capture/packet_headers.hpp"
#include "core/log.hpp"

namespace corvantide::capture {

namespace {
constexpr std::string_view kTarget = "corvantide_agent::capture";
}

CaptureEnd run_capture_loop(const FrameSourceOpener& open, PcapRing& ring, GatedPortMap port_map, PacketSink& sink,
                            CaptureLoopClocks clocks, CaptureCounters* counters, const CaptureStopCheck& stop) {
    if (!clocks.wall) clocks.wall = [] { return std::chrono::system_clock::now(); };
    if (!clocks.monotonic) clocks.monotonic = [] { return std::chrono::steady_clock::now(); };

    auto source = open ? open() : core::Result<std::unique_ptr<platform::FrameSource>>(core::fail("no source"));
    if (!source || !*source || (*source)->link_type() != platform::kLinkTypeEthernet) {
        CVT_ERROR(kTarget, "Impossible d'ouvrir le channel de capture");
        return CaptureEnd::OpenFailed;
    }
    // The socket tables and process names are read on the refresher's thread, never on this one;
    // frames whose owner waits for a refresh wait in the gate, in order.
    OwnerRefresher refresher(port_map.collector(), port_map.namer());
    OwnerGate gate(port_map, refresher, sink, &ring, counters);
    gate.wait_when_full((*source)->can_wait());
    gate.start();

    std::uint64_t frames = 0;
    // Added as growth, not stored, so the loops of several workers sum into one set of counters.
    std::uint64_t frames_published = 0, drops_published = 0;
    const auto publish = [&] {
        if (counters == nullptr) return;
        const std::uint64_t drops = (*source)->kernel_drops();
        counters->frames_read.fetch_add(frames - frames_published, std::memory_order_relaxed);
        counters->kernel_dropped.fetch_add(drops - drops_published, std::memory_order_relaxed);
        frames_published = frames;
        drops_published = drops;
    };
    // Set once a stop is seen on a live source: what the system already holds is read to its end.
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    for (;;) {
        const platform::FrameRead read = (*source)->next();
        if (!drain_until && stop && stop()) {
            // The frames the kernel holds for this socket arrived before the stop and are analysed
            // like the rest; a file holds nothing of the kind and ends here. A link that keeps
            // sending would keep the ring full, so the draining has a limit of its own.
            if ((*source)->can_wait()) {
                gate.finish();
                publish();
                return CaptureEnd::Finished;
            }
            drain_until = clocks.monotonic() + kStopDrainLimit;
        }
        if (drain_until && (read.status != platform::FrameRead::Status::Frame ||
                            ((frames & 255) == 0 && clocks.monotonic() >= *drain_until))) {
            // A read that waited its whole time-out for nothing: the ring is empty. What waits for its
            // owner is written like the rest at a stop.
            gate.finish();
            publish();
            return CaptureEnd::Finished;
        }
        if (read.status == platform::FrameRead::Status::Timeout) {
            // A quiet link reads no statistics: the kernel drops frames only while frames come,
            // and those it kept are read, so the drops are published by the next time-out after
            // them. Reading the counters costs the system a walk of its interface statistics.
            if (frames != frames_published) publish();
            gate.poll();
            continue;
        }
        if (read.status != platform::FrameRead::Status::Frame) {
            // What waits for its owner is still analysed, after the last frame read.
            gate.finish();
            publish();
        }
        if (read.status == platform::FrameRead::Status::End) return CaptureEnd::Finished;
        if (read.status == platform::FrameRead::Status::Error) {
            CVT_ERROR(kTarget, "Erreur capture: {}", read.error);
            return CaptureEnd::ReadFailed;
        }
        const auto frame = read.frame.data;
        if ((++frames & 1023) == 0) publish();

        std::uint32_t ts_sec = 0, ts_usec = 0;
        const auto since_epoch = clocks.wall().time_since_epoch();
        if (since_epoch.count() > 0) {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
            ts_sec = static_cast<std::uint32_t>(secs.count());
            ts_usec = static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count());
        }
        // The gate stores it in the ring when it hands it on, after every frame before it.
        gate.frame(frame, RingStamp{ts_sec, ts_usec});
    }
}

}  // namespace corvantide::capture
