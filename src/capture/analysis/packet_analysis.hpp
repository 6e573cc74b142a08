#pragma once

// Per-packet analysis of TCP and UDP packets on the capture thread, one path for both IP families:
// the reading of the headers (the owner gate's, handed on with the frame), the local end and its
// process, the threat-intelligence match and the per-process traffic aggregate. IPv4 packets also
// go through the behavioural detectors in their fixed order (the costly ones only on sampled
// packets) and the TCP flow table with its `NewConnection` event; IPv6 packets create no flow and
// run no detector. Also the capture loop's sink that feeds it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/analysis/alerting.hpp"
#include "capture/analysis/packet_context.hpp"
#include "capture/arp_check.hpp"
#include "capture/capture_loop.hpp"
#include "capture/detectors/detector_types.hpp"
#include "capture/direction.hpp"
#include "capture/flow_table.hpp"
#include "capture/packet_headers.hpp"
#include "capture/port_mapper.hpp"
#include "capture/traffic_aggregates.hpp"

namespace corvantide::capture::analysis {

// The machine's IPv4 addresses as numbers (host order): the per-packet direction test compares
// numbers instead of walking the address set.
class LocalIpv4 {
public:
    explicit LocalIpv4(const LocalAddrs& local);
    bool contains(std::uint32_t address) const noexcept {
        for (auto a : addresses_)
            if (a == address) return true;
        return false;
    }

private:
    std::vector<std::uint32_t> addresses_;
};

// Reports one detector finding: fills the AbuseIPDB score when asked (cached score, else a
// background lookup on the outlets' executor), raises it, then records a prober when asked.
void report_hit(const AlertRaising& with, const IntelLookups& intel, detectors::DetectorHit hit);

// One IPv4 packet, from its header to the end of the frame, read here. Capture thread only.
void analyze_ipv4_packet(std::span<const std::uint8_t> packet, FlowTable& flows, AppTrafficMap& app_traffic,
                         PortOwnerLookup port_map, const PacketContext& ctx, const LocalAddrs& local_addrs);
// The same with the packet's monotonic instant already read (the caller's one reading serves it).
void analyze_ipv4_packet_at(std::span<const std::uint8_t> packet, FlowTable& flows, AppTrafficMap& app_traffic,
                            PortOwnerLookup port_map, const PacketContext& ctx, const LocalAddrs& local_addrs,
                            detectors::Instant now);

// The capture loop's sink: IPv4 and IPv6 to the analysis, ARP to the spoofing check and alert
// raising. It also keeps the open-port set current from the port map's listening sockets, and now
// and then drops the detectors' idle keys.
class AnalysisSink final : public PacketSink {
public:
    AnalysisSink(std::shared_ptr<PacketContext> ctx, std::shared_ptr<FlowTable> flows,
                 std::shared_ptr<AppTrafficMap> app_traffic, PortOwnerLookup port_map, LocalAddrs local_addrs);

    void on_ipv4(std::span<const std::uint8_t> packet) override;
    void on_ipv6(std::span<const std::uint8_t> frame) override;
    void on_ipv4_read(std::span<const std::uint8_t> packet, const std::optional<TransportReading>& read) override;
    void on_ipv6_read(std::span<const std::uint8_t> frame, const std::optional<TransportReading>& read) override;
    void on_arp(std::span<const std::uint8_t> frame) override;
    FrameTime arrival_time() override { return {ctx_->clocks.now(), ctx_->clocks.wall_now()}; }
    void analyse_as_at(const FrameTime* arrival) override { ctx_->clocks.arrival = arrival; }

private:
    void housekeeping(detectors::Instant now);

    std::shared_ptr<PacketContext> ctx_;
    std::shared_ptr<FlowTable> flows_;
    std::shared_ptr<AppTrafficMap> app_traffic_;
    PortOwnerLookup port_map_;
    LocalAddrs local_addrs_;
    LocalIpv4 local_ipv4_;
    // The port map's listening set last copied into the open-port set; none before the first.
    std::optional<std::uint64_t> listening_seen_;
    std::optional<detectors::Instant> last_eviction_;
};

}  // namespace corvantide::capture::analysis
