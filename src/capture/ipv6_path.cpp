/*
 * Handles an IPv6 frame in one pass, keeping no state of its own between frames. The frame is
 * parsed into addresses, ports and a byte count, and one that does not parse is dropped before any
 * lookup. Direction then decides which end is remote and whether the bytes count as sent or
 * received. The owner found through the port map goes first to the optional threat check and then
 * into the traffic aggregate.
 */
#include "capture/ipv6_path.hpp"

#include "capture/analysis/alert_enrichment.hpp"
#include "capture/packet_headers.hpp"

namespace corvantide::capture {

std::optional<Ipv6Segment> parse_ipv6_segment(std::span<const std::uint8_t> frame) {
    auto eth = EthernetView::parse(frame);
    if (!eth) return std::nullopt;
    // The transport data runs to the payload length or the end of the frame, whichever is first.
    auto ip = Ipv6View::parse(eth->payload(), ParseMode::Lenient);
    if (!ip) return std::nullopt;
    Ipv6Segment out;
    out.src_address = platform::IpAddress::v6(ip->source());
    out.dst_address = platform::IpAddress::v6(ip->destination());
    const auto transport = ip->payload();
    if (ip->next_header() == kIpProtoUdp) {
        auto udp = UdpView::parse(transport, ParseMode::Lenient);
        if (!udp) return std::nullopt;
        out.protocol = "UDP";
        out.src_port = udp->source_port();
        out.dst_port = udp->destination_port();
        // The payload is a view into the caller's frame, not a copy, so the segment must not be
        // used after the frame's buffer is gone or reused. The same holds for TCP.
        out.payload = udp->payload();
        out.byte_count = transport.size();
    } else if (ip->next_header() == kIpProtoTcp) {
        auto tcp = TcpView::parse(transport, ParseMode::Lenient);
        if (!tcp) return std::nullopt;
        out.protocol = "TCP";
        out.src_port = tcp->source_port();
        out.dst_port = tcp->destination_port();
        out.payload = tcp->payload();
        // The 60 is added whatever the real header length: 100 payload bytes count as 160, and a
        // bare acknowledgement still counts as 60.
        out.byte_count = tcp->payload().size() + 60;
    } else {
        return std::nullopt;
    }
    return out;
}

void handle_ipv6_frame(std::span<const std::uint8_t> frame, const LocalAddrs& local, PortMapper& port_map,
                       const ProcessCache& cache, AppTrafficMap& traffic, const ThreatIntelCheck& check_threat_intel,
                       std::chrono::system_clock::time_point now) {
    const auto seg = parse_ipv6_segment(frame);
    if (!seg) return;
    // The remote end's text serves the match and the aggregate; the source's serves the match. An
    // inbound packet's remote end is its source, so one text is written for it.
    const std::uint8_t direction = direction_of(seg->src_address, seg->dst_address, local);
    // Every direction other than inbound is treated as sent, with the destination as the remote
    // end. An inbound TCP packet from port 443 to 50000 with 100 payload bytes gives sent 0,
    // received 160 and remote port 443.
    const bool inbound = direction == kDirectionInbound;
    const std::uint64_t sent = inbound ? 0 : seg->byte_count;
    const std::uint64_t received = inbound ? seg->byte_count : 0;
    const std::uint16_t remote_port = inbound ? seg->src_port : seg->dst_port;
    // The ends stay in packet order, source first, whatever the direction.
    const PacketEnds ends = PacketEnds::of(seg->src_address, seg->src_port, seg->dst_address, seg->dst_port);
    const ProcessIdentity& owner = seg->protocol == "TCP" ? port_map.resolve_tcp_process(ends, cache)
                                                          : port_map.resolve_udp_process(ends, cache);
    const std::string src = seg->src_address.text();
    const std::string remote = inbound ? src : seg->dst_address.text();
    // An empty std::function would throw when called, so a caller without a threat check passes an
    // empty one and the traffic is still recorded.
    if (check_threat_intel)
        check_threat_intel({.src_ip = src,
                            .dst_ip = remote,
                            .dst_port = remote_port,
                            .protocol = seg->protocol,
                            .process_name = owner.name,
                            .pid = owner.pid,
                            .bytes = seg->byte_count},
                           inbound ? seg->src_address : seg->dst_address);
    record_app_traffic(traffic,
                       {.process_name = owner.name,
                        .exe_path = owner.exe_path,
                        .pid = owner.pid,
                        .sent_bytes = sent,
                        .recv_bytes = received,
                        .remote_addr = remote,
                        .remote_port = remote_port,
                        .payload = seg->payload},
                       now);
}

}  // namespace corvantide::capture
