#pragma once

#include <chrono>
#include <functional>
#include <span>

#include "capture/arp_check.hpp"
#include "capture/capture_loop.hpp"
#include "capture/ipv6_path.hpp"

namespace corvantide::capture {

// What the capture side calls in the detection side.
struct CaptureHooks {
    // The per-packet analysis of IPv4 packets (the bytes from the IPv4 header on).
    std::function<void(std::span<const std::uint8_t>)> analyze_ipv4;
    // The threat-intelligence match of the IPv6 path.
    ThreatIntelCheck check_threat_intel;
    // Behavioural alert raising for an ARP finding (it deduplicates by the finding's key).
    std::function<void(const ArpSpoofFinding&)> raise_arp_alert;
};

// The loop's frame handlers put together: IPv4 to the analysis, IPv6 to the reduced path, ARP to
// the spoofing check.
class CapturePipeline final : public PacketSink {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    CapturePipeline(LocalAddrs local, PortMapper& port_map, const ProcessCache& cache, AppTrafficMap& traffic,
                    ArpSpoofingCheck& arp, CaptureHooks hooks, Clock clock = {});

    void on_ipv4(std::span<const std::uint8_t> packet) override;
    void on_ipv6(std::span<const std::uint8_t> frame) override;
    void on_arp(std::span<const std::uint8_t> frame) override;

private:
    LocalAddrs local_;
    PortMapper& port_map_;
    const ProcessCache& cache_;
    AppTrafficMap& traffic_;
    ArpSpoofingCheck& arp_;
    CaptureHooks hooks_;
    Clock clock_;
};

}  // namespace corvantide::capture
