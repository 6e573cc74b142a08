/*
 * Routes each frame the capture loop hands over by protocol, and passes an ARP finding on to its
 * hook.
 */
#include "capture/capture_pipeline.hpp"

namespace corvantide::capture {

// The port map, cache, traffic map and ARP check are held by reference and must outlive this
// object.
CapturePipeline::CapturePipeline(LocalAddrs local, PortMapper& port_map, const ProcessCache& cache,
                                 AppTrafficMap& traffic, ArpSpoofingCheck& arp, CaptureHooks hooks, Clock clock)
    : local_(std::move(local)),
      port_map_(port_map),
      cache_(cache),
      traffic_(traffic),
      arp_(arp),
      hooks_(std::move(hooks)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void CapturePipeline::on_ipv4(std::span<const std::uint8_t> packet) {
    if (hooks_.analyze_ipv4) hooks_.analyze_ipv4(packet);
}

void CapturePipeline::on_ipv6(std::span<const std::uint8_t> frame) {
    handle_ipv6_frame(frame, local_, port_map_, cache_, traffic_, hooks_.check_threat_intel);
}

void CapturePipeline::on_arp(std::span<const std::uint8_t> frame) {
    // The check sees the frame even when no alert hook is set; only the raising is skipped.
    if (auto finding = arp_.observe(frame, clock_()); finding && hooks_.raise_arp_alert) hooks_.raise_arp_alert(*finding);
}

}  // namespace corvantide::capture
