#pragma once

// Per-packet analysis of IPv4 TCP and UDP packets on the capture thread: header parsing, the local
// end and its process, the threat-intelligence match, the behavioural detectors in their fixed
// order (the costly ones only on sampled packets), the TCP flow table with its `NewConnection`
// event, and the per-process traffic aggregate. Also the capture loop's sink that feeds it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

inline constexpr std::uint8_t IP_PROTOCOL_TCP = kIpProtoTcp;
inline constexpr std::uint8_t IP_PROTOCOL_UDP = kIpProtoUdp;

// One IPv4 TCP or UDP packet as the header views read it in their lenient mode, down to the
// transport payload; no text is written. The capture path has this one reading and one rule for
// malformed frames: a packet that a view refuses (too short for its headers, no byte after the IP
// header) or that carries another protocol is dropped without a word, before it is counted.
struct Ipv4Transport {
    Ipv4Address src_address{};
    Ipv4Address dst_address{};
    std::uint8_t protocol = 0;  // 6 or 17
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::uint8_t tcp_flags = 0;
    std::span<const std::uint8_t> payload;
    // TCP: payload length + 40, whatever the real header lengths; UDP: the segment's length.
    std::uint64_t byte_count = 0;
};

// The same with the two addresses in dotted decimal, as the analysis hands them on.
struct Ipv4Segment : Ipv4Transport {
    std::string src_ip;
    std::string dst_ip;
};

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

// None for packets that are dropped by the rule above. The owner gate reads the ports this way
// too, so that a frame it holds back is one the analysis reads.
std::optional<Ipv4Transport> read_ipv4_transport(std::span<const std::uint8_t> packet);
std::optional<Ipv4Segment> parse_ipv4_segment(std::span<const std::uint8_t> packet);

// A reading of one packet that its reader hands on with it: while one lives, the analysis of that
// very packet (the same bytes at the same place) on this thread uses it instead of reading the
// headers again. The owner gate reads every frame's ports before the analysis does.
class ReadAhead {
public:
    ReadAhead(std::span<const std::uint8_t> packet, const Ipv4Transport& transport) noexcept;
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The reading handed on with `packet`, if any.
    static const Ipv4Transport* of(std::span<const std::uint8_t> packet) noexcept;

private:
    std::span<const std::uint8_t> packet_;
    const Ipv4Transport& transport_;
    const ReadAhead* outer_;
};

// Reports one detector finding: fills the AbuseIPDB score when asked (cached score, else a
// background lookup), raises it, then records a prober when asked.
void report_hit(PacketContext& ctx, detectors::DetectorHit hit);

// One IPv4 packet, from its header to the end of the frame. Capture thread only.
void analyze_ipv4_packet(std::span<const std::uint8_t> packet, FlowTable& flows, AppTrafficMap& app_traffic,
                         PortMapper& port_map, PacketContext& ctx, const LocalAddrs& local_addrs);
// The same with the packet's monotonic instant already read (the caller's one reading serves it).
void analyze_ipv4_packet_at(std::span<const std::uint8_t> packet, FlowTable& flows, AppTrafficMap& app_traffic,
                            PortMapper& port_map, PacketContext& ctx, const LocalAddrs& local_addrs,
                            detectors::Instant now);

// The capture loop's sink: IPv4 to the analysis, IPv6 to the reduced path with the
// threat-intelligence match, ARP to the spoofing check and alert raising. It also keeps the
// open-port set current from the port map's listening sockets, and now and then drops the
// detectors' idle keys.
class AnalysisSink final : public PacketSink {
public:
    AnalysisSink(std::shared_ptr<PacketContext> ctx, std::shared_ptr<FlowTable> flows,
                 std::shared_ptr<AppTrafficMap> app_traffic, PortMapper& port_map, LocalAddrs local_addrs);

    void on_ipv4(std::span<const std::uint8_t> packet) override;
    void on_ipv6(std::span<const std::uint8_t> frame) override;
    void on_arp(std::span<const std::uint8_t> frame) override;
    FrameTime arrival_time() override { return {ctx_->now(), ctx_->wall_now()}; }
    void analyse_as_at(const FrameTime* arrival) override { ctx_->arrival = arrival; }

    PacketContext& context() { return *ctx_; }

private:
    void housekeeping(detectors::Instant now);

    std::shared_ptr<PacketContext> ctx_;
    std::shared_ptr<FlowTable> flows_;
    std::shared_ptr<AppTrafficMap> app_traffic_;
    PortMapper& port_map_;
    LocalAddrs local_addrs_;
    LocalIpv4 local_ipv4_;
    // The port map's listening set last copied into the open-port set; none before the first.
    std::optional<std::uint64_t> listening_seen_;
    std::optional<detectors::Instant> last_eviction_;
};

}  // namespace corvantide::capture::analysis
