#include "capture/analysis/packet_analysis.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "capture/analysis/alert_enrichment.hpp"
#include "capture/analysis/alert_tasks.hpp"
#include "capture/analysis/alerting.hpp"
#include "capture/analysis/component_adapters.hpp"
#include "capture/analysis/domain_whitelist.hpp"
#include "capture/analysis/live_events.hpp"
#include "capture/analysis/threat_match.hpp"
#include "capture/detectors/beacon_detector.hpp"
#include "capture/detectors/brute_force_http_detectors.hpp"
#include "capture/detectors/cryptomining_detector.hpp"
#include "capture/detectors/detector_state.hpp"
#include "capture/detectors/domain_detectors.hpp"
#include "capture/detectors/exfiltration_detector.hpp"
#include "capture/detectors/flood_detector.hpp"
#include "capture/detectors/reverse_shell_detector.hpp"
#include "capture/detectors/scan_detectors.hpp"
#include "capture/ipv6_path.hpp"
#include "db/database.hpp"
#include "db/sampling.hpp"
#include "threat_intel/abuse_ipdb.hpp"
#include "threat_intel/geoip.hpp"
#include "threat_intel/store.hpp"

namespace corvantide::capture::analysis {

namespace {

using detectors::DetectorHit;
using detectors::PacketFields;

constexpr std::uint16_t DNS_PORT = 53;
// How often the capture thread drops the detectors' idle keys.
constexpr std::chrono::seconds EVICTION_PERIOD{60};

// Decimal texts of the byte values, for writing dotted-decimal addresses without dividing.
struct ByteTexts {
    std::array<std::array<char, 4>, 256> digits{};  // the digits, then their count in [3]
    constexpr ByteTexts() {
        for (unsigned v = 0; v < 256; ++v) {
            auto& d = digits[v];
            char n = 0;
            if (v >= 100) d[static_cast<std::size_t>(n++)] = static_cast<char>('0' + v / 100);
            if (v >= 10) d[static_cast<std::size_t>(n++)] = static_cast<char>('0' + v / 10 % 10);
            d[static_cast<std::size_t>(n++)] = static_cast<char>('0' + v % 10);
            d[3] = n;
        }
    }
};
constexpr ByteTexts kByteTexts;

// Dotted-decimal text of four address bytes, written over `out`: it runs twice per packet. The
// longest text (15 characters) fits the string's own buffer.
void assign_dotted(std::string& out, std::span<const std::uint8_t> b) {
    char text[16];
    std::size_t n = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& d = kByteTexts.digits[b[i]];
        std::memcpy(text + n, d.data(), 3);
        n += static_cast<std::size_t>(d[3]);
        text[n++] = '.';
    }
    out.assign(text, n - 1);
}

// Host-order number of four address bytes, as the direction test and the flow key compare them.
std::uint32_t ipv4_number(std::span<const std::uint8_t, 4> b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// The IPv4 form of classify_direction: the same rule over numbers.
DirectionResult classify_ipv4(const Ipv4Segment& seg, std::uint32_t src, std::uint32_t dst, const LocalIpv4& local) {
    const bool src_local = local.contains(src);
    const bool dst_local = local.contains(dst);
    if (src_local && !dst_local) return {seg.dst_ip, kDirectionOutbound, seg.dst_port};
    if (dst_local && !src_local) return {seg.src_ip, kDirectionInbound, seg.src_port};
    return {seg.dst_ip, kDirectionNeither, seg.dst_port};
}

void analyze(std::span<const std::uint8_t> packet, FlowTable& flows, AppTrafficMap& app_traffic, PortMapper& port_map,
             PacketContext& ctx, const LocalIpv4& local, detectors::Instant now);

bool is_http_port(std::uint16_t port) {
    for (auto p : detectors::HTTP_WEB_PORTS)
        if (p == port) return true;
    return false;
}

void report(PacketContext& ctx, std::optional<DetectorHit> hit) {
    if (hit) report_hit(ctx, std::move(*hit));
}

// One TCP packet as its flow counts it.
struct FlowPacket {
    FlowKey key{};
    // The packet's byte count in one of the two, by its direction; the other 0.
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    detectors::Instant now{};
    std::chrono::system_clock::time_point wall{};
};

// Announces a new flow on the live feed.
void publish_new_connection(PacketContext& ctx, const Ipv4Segment& seg, const DirectionResult& dir,
                            const ProcessIdentity& owner, const FlowPacket& packet) {
    NewConnectionPayload event;
    event.process = owner.name;
    event.command_line = owner.command_line;
    event.src_ip = seg.src_ip;
    event.dst_ip = seg.dst_ip;
    event.src_port = seg.src_port;
    event.dst_port = seg.dst_port;
    event.protocol = "TCP";
    event.direction = dir.direction == kDirectionOutbound  ? "outbound"
                      : dir.direction == kDirectionInbound ? "inbound"
                                                           : "unknown";
    if (auto remote = parse_ip_address(dir.remote)) {
        if (ctx.geoip) {
            threat_intel::GeoInfo geo = ctx.geoip->lookup(*remote);
            event.country_code = std::move(geo.country_code);
            event.city = std::move(geo.city);
            event.latitude = geo.latitude;
            event.longitude = geo.longitude;
        }
        VpnEnrichment vpn = check_vpn(ctx, *remote);
        event.is_vpn = vpn.is_vpn;
        event.vpn_provider = std::move(vpn.provider);
    }
    event.bytes_sent = packet.sent;
    event.bytes_recv = packet.received;
    event.timestamp = packet.wall;
    ctx.publish(to_ws_event(event));
}

// The owner of new flows as shared by the table: the last one is kept, since consecutive new
// flows mostly belong to one process, so a new flow normally costs no allocation.
std::shared_ptr<const FlowOwner> flow_owner(const ProcessIdentity& owner) {
    thread_local std::shared_ptr<const FlowOwner> last;
    if (!last || last->process_name != owner.name || last->exe_path != owner.exe_path)
        last = std::make_shared<const FlowOwner>(FlowOwner{owner.name, owner.exe_path});
    return last;
}

// Records the packet in its flow; a new flow is announced while its entry is held.
void update_flow(PacketContext& ctx, FlowTable& flows, const Ipv4Segment& seg, const DirectionResult& dir,
                 const ProcessIdentity& owner, const FlowPacket& packet) {
    flows.add(packet.key, packet.sent, packet.received, packet.now, packet.wall, [&] {
        // The location and VPN lookups feed only the event: when no live-feed client listens the
        // send would drop it, so none of it is built.
        if (ctx.events && ctx.events->receiver_count() > 0) publish_new_connection(ctx, seg, dir, owner, packet);
        return flow_owner(owner);
    });
}

// The sampling point: counts the packet and says whether the costly detectors see it.
bool sample_packet() {
    const std::uint64_t before = ANALYZED_PACKET_COUNT.fetch_add(1, std::memory_order_relaxed);
    return db::is_sampled(before);
}

}  // namespace

LocalIpv4::LocalIpv4(const LocalAddrs& local) {
    for (const auto& a : local)
        if (a.is_v4()) addresses_.push_back(ipv4_number(std::span<const std::uint8_t, 4>(a.bytes.data(), 4)));
}

std::optional<Ipv4Transport> read_ipv4_transport(std::span<const std::uint8_t> packet) {
    const auto ip = Ipv4View::parse(packet, ParseMode::Lenient);
    if (!ip) return std::nullopt;
    Ipv4Transport out;
    out.protocol = ip->protocol();
    if (out.protocol == kIpProtoTcp) {
        const auto tcp = TcpView::parse(ip->segment(), ParseMode::Lenient);
        if (!tcp) return std::nullopt;
        out.src_port = tcp->source_port();
        out.dst_port = tcp->destination_port();
        out.tcp_flags = tcp->flags();
        out.payload = tcp->payload();
        out.byte_count = out.payload.size() + 40;
    } else if (out.protocol == kIpProtoUdp) {
        const auto udp = UdpView::parse(ip->segment(), ParseMode::Lenient);
        if (!udp) return std::nullopt;
        out.src_port = udp->source_port();
        out.dst_port = udp->destination_port();
        out.payload = udp->payload();
        out.byte_count = ip->segment().size();
    } else {
        return std::nullopt;
    }
    out.src_address = ip->source();
    out.dst_address = ip->destination();
    return out;
}

namespace {
thread_local const ReadAhead* current_read_ahead = nullptr;
}  // namespace

ReadAhead::ReadAhead(std::span<const std::uint8_t> packet, const Ipv4Transport& transport) noexcept
    : packet_(packet), transport_(transport), outer_(current_read_ahead) {
    current_read_ahead = this;
}

ReadAhead::~ReadAhead() { current_read_ahead = outer_; }

const Ipv4Transport* ReadAhead::of(std::span<const std::uint8_t> packet) noexcept {
    const ReadAhead* ahead = current_read_ahead;
    if (ahead == nullptr || ahead->packet_.data() != packet.data() || ahead->packet_.size() != packet.size())
        return nullptr;
    return &ahead->transport_;
}

std::optional<Ipv4Segment> parse_ipv4_segment(std::span<const std::uint8_t> packet) {
    std::optional<Ipv4Transport> transport;
    if (const Ipv4Transport* ahead = ReadAhead::of(packet))
        transport = *ahead;
    else
        transport = read_ipv4_transport(packet);
    if (!transport) return std::nullopt;
    std::optional<Ipv4Segment> out(std::in_place);
    static_cast<Ipv4Transport&>(*out) = *transport;
    assign_dotted(out->src_ip, out->src_address);
    assign_dotted(out->dst_ip, out->dst_address);
    return out;
}

void report_hit(PacketContext& ctx, DetectorHit hit) {
    if (hit.wants_abuseipdb_score && ctx.abuse) {
        hit.abuseipdb_score = ctx.abuse->cached_score(hit.src_ip);
        if (!hit.abuseipdb_score) spawn_detached(ctx.executor, abuseipdb_lookup_task(hit.src_ip, ctx.abuse));
    }
    // A duplicate would be dropped by the deduplication that raising begins with.
    if (!hit.duplicate) raise_behavioral_alert(ctx, hit);
    if (hit.record_probe && ctx.iocs) ctx.iocs->record_probe(hit.src_ip, ctx.now());
}

void analyze_ipv4_packet(std::span<const std::uint8_t> packet, FlowTable& flows, AppTrafficMap& app_traffic,
                         PortMapper& port_map, PacketContext& ctx, const LocalAddrs& local_addrs) {
    analyze_ipv4_packet_at(packet, flows, app_traffic, port_map, ctx, local_addrs, ctx.now());
}

void analyze_ipv4_packet_at(std::span<const std::uint8_t> packet, FlowTable& flows, AppTrafficMap& app_traffic,
                            PortMapper& port_map, PacketContext& ctx, const LocalAddrs& local_addrs,
                            detectors::Instant now) {
    analyze(packet, flows, app_traffic, port_map, ctx, LocalIpv4(local_addrs), now);
}

namespace {

void analyze(std::span<const std::uint8_t> packet, FlowTable& flows, AppTrafficMap& app_traffic, PortMapper& port_map,
             PacketContext& ctx, const LocalIpv4& local, detectors::Instant now) {
    const auto parsed = parse_ipv4_segment(packet);
    if (!parsed || !ctx.detectors) return;
    const Ipv4Segment& seg = *parsed;
    detectors::DetectorState& state = *ctx.detectors;
    // The trackers keyed by the remote host alone: this worker's own when there are several.
    detectors::DetectorState& own = ctx.source_detectors ? *ctx.source_detectors : state;
    const bool tcp = seg.protocol == kIpProtoTcp;
    static const std::string kTcp = "TCP", kUdp = "UDP";
    const std::string& protocol = tcp ? kTcp : kUdp;

    const std::uint32_t src_v4 = ipv4_number(seg.src_address), dst_v4 = ipv4_number(seg.dst_address);
    const DirectionResult dir = classify_ipv4(seg, src_v4, dst_v4, local);
    const std::uint64_t sent = dir.direction != kDirectionInbound ? seg.byte_count : 0;
    const std::uint64_t received = dir.direction == kDirectionInbound ? seg.byte_count : 0;
    // A view of the text already written for the packet's remote end; it lives as long as `seg`.
    const std::string_view remote = dir.remote;

    const PacketEnds ends = PacketEnds::of(platform::IpAddress::v4(seg.src_address), seg.src_port,
                                           platform::IpAddress::v4(seg.dst_address), seg.dst_port);
    const ProcessIdentity& owner = tcp ? port_map.resolve_tcp_process(ends, ctx.process_cache)
                                       : port_map.resolve_udp_process(ends, ctx.process_cache);

    check_threat_intel(ctx,
                       {.src_ip = seg.src_ip,
                        .dst_ip = remote,
                        .dst_port = dir.remote_port,
                        .protocol = protocol,
                        .process_name = owner.name,
                        .pid = owner.pid,
                        .bytes = seg.byte_count},
                       platform::IpAddress::v4(dir.direction == kDirectionInbound ? seg.src_address : seg.dst_address));

    PacketFields fields;
    fields.src_ip = seg.src_ip;
    fields.dst_ip = seg.dst_ip;
    fields.src_v4 = src_v4;
    fields.dst_v4 = dst_v4;
    fields.remote_v4 = dir.direction == kDirectionInbound ? fields.src_v4 : fields.dst_v4;
    fields.src_port = seg.src_port;
    fields.dst_port = seg.dst_port;
    fields.remote_ip = remote;
    fields.remote_port = dir.remote_port;
    fields.direction = detectors::direction_code(dir.direction);
    fields.protocol = protocol;
    fields.process_name = owner.name;
    fields.pid = owner.pid;
    fields.bytes = seg.byte_count;
    fields.payload = seg.payload;
    const auto code = fields.direction;
    detectors::MiningKeywordOnce keyword(seg.payload);
    // One reading of each clock serves the whole packet.
    const auto wall = ctx.wall_now();

    if (tcp) {
        const bool syn = is_syn_only(seg.tcp_flags);
        if (code == detectors::DirectionCode::Outbound)
            report(ctx, detect_reverse_shell(own.system_tool_alerts, fields, now));
        if (syn) {
            // An inbound scan is keyed by its source, the remote host; a scan from this machine by
            // our own address, which every worker sees.
            const bool inbound = code == detectors::DirectionCode::Inbound;
            const detectors::AlertDeduplicator* raised = &state.behavioral_alert_times;
            report(ctx,
                   detect_port_scan(inbound ? own.port_scan_tracker : state.port_scan_tracker, fields, now, raised));
            if (inbound) {
                const bool open = ctx.open_tcp_ports && ctx.open_tcp_ports->contains(seg.dst_port);
                report(ctx, detect_closed_port_probe(own.probe_tracker, fields, open, now, raised));
                report(ctx, detect_brute_force(own.brute_force_tracker, fields, now));
                report(ctx, detect_flood(own.flood_tracker, fields, true, now, raised));
            }
        }
        if (sample_packet()) {
            if (syn) report(ctx, detect_beacon(own.beacon_history, fields, now, &state.behavioral_alert_times));
            if (code == detectors::DirectionCode::Outbound && !seg.payload.empty())
                report(ctx, detect_exfiltration(state.exfiltration, fields, now));
            if (is_http_port(dir.remote_port)) report(ctx, detect_http_anomaly(own.http_write_times, fields, now));
            report(ctx, detect_cryptomining(own.mining_hits, fields, now, &keyword, &state.behavioral_alert_times));
        }
        if (syn && code == detectors::DirectionCode::Outbound) {
            report(ctx, detect_lateral_movement(state.lateral_contacts, fields, now));
            // The miner check again, sampled or not. The sampled call reads payloads, which only some
            // packets get at Low and Medium; this one makes every connection to a pool port count
            // from its first SYN at every level. Both calls count a hit, so a sampled outbound SYN
            // adds two toward the five port hits: the alerts have always been raised on that count.
            report(ctx, detect_cryptomining(own.mining_hits, fields, now, &keyword, &state.behavioral_alert_times));
        }
        update_flow(ctx, flows, seg, dir, owner,
                    {.key = FlowKey{src_v4, dst_v4, seg.src_port, seg.dst_port},
                     .sent = sent,
                     .received = received,
                     .now = now,
                     .wall = wall});
    } else {
        if (code == detectors::DirectionCode::Outbound) {
            report(ctx, detect_reverse_shell(own.system_tool_alerts, fields, now));
        } else if (code == detectors::DirectionCode::Inbound) {
            report(ctx, detect_flood(own.flood_tracker, fields, false, now, &state.behavioral_alert_times));
        }
        if (!seg.payload.empty() && seg.dst_port == DNS_PORT) {
            MemoryDomainWhitelist whitelist(ctx.db ? ctx.db->domain_whitelist.get() : nullptr);
            std::optional<NrdList> nrd;
            if (ctx.nrd) nrd.emplace(*ctx.nrd);
            auto dns = detectors::analyze_dns_query(state.domain_alert_times, fields, whitelist, nrd ? &*nrd : nullptr,
                                                    now);
            for (auto& hit : dns.hits) report_hit(ctx, std::move(hit));
        }
        if (sample_packet()) {
            report(ctx, detect_beacon(own.beacon_history, fields, now, &state.behavioral_alert_times));
            if (!seg.payload.empty() && code == detectors::DirectionCode::Outbound) {
                report(ctx, detect_exfiltration(state.exfiltration, fields, now));
                report(ctx, detect_cryptomining(own.mining_hits, fields, now, &keyword, &state.behavioral_alert_times));
            }
        }
        // As for TCP: every outbound datagram reaches the miner check whatever the sampling, and a
        // sampled one with a payload is checked, and counted, twice.
        if (code == detectors::DirectionCode::Outbound)
            report(ctx, detect_cryptomining(own.mining_hits, fields, now, &keyword, &state.behavioral_alert_times));
    }

    record_app_traffic(app_traffic,
                       {.process_name = owner.name,
                        .exe_path = owner.exe_path,
                        .pid = owner.pid,
                        .sent_bytes = sent,
                        .recv_bytes = received,
                        .remote_addr = remote,
                        .remote_port = dir.remote_port,
                        .payload = seg.payload},
                       wall);
}

}  // namespace

AnalysisSink::AnalysisSink(std::shared_ptr<PacketContext> ctx, std::shared_ptr<FlowTable> flows,
                           std::shared_ptr<AppTrafficMap> app_traffic, PortMapper& port_map, LocalAddrs local_addrs)
    : ctx_(std::move(ctx)),
      flows_(std::move(flows)),
      app_traffic_(std::move(app_traffic)),
      port_map_(port_map),
      local_addrs_(std::move(local_addrs)),
      local_ipv4_(local_addrs_) {}

void AnalysisSink::housekeeping(detectors::Instant now) {
    if (ctx_->open_tcp_ports && port_map_.last_refresh()) {
        const auto version = port_map_.listening_version();
        if (version != listening_seen_) {
            listening_seen_ = version;
            ctx_->open_tcp_ports->replace(port_map_.listening_tcp_ports());
        }
    }
    if (!last_eviction_) {
        last_eviction_ = now;
    } else if (detectors::age(now, *last_eviction_) >= EVICTION_PERIOD) {
        last_eviction_ = now;
        if (ctx_->source_detectors) ctx_->source_detectors->evict_expired(now);
        if (ctx_->evicts_shared) {
            if (ctx_->detectors) ctx_->detectors->evict_expired(now);
            ctx_->threat_intel_alert_times->evict_idle(now);
        }
    }
}

void AnalysisSink::on_ipv4(std::span<const std::uint8_t> packet) {
    const auto now = ctx_->now();
    housekeeping(now);
    analyze(packet, *flows_, *app_traffic_, port_map_, *ctx_, local_ipv4_, now);
}

void AnalysisSink::on_ipv6(std::span<const std::uint8_t> frame) {
    handle_ipv6_frame(
        frame, local_addrs_, port_map_, ctx_->process_cache, *app_traffic_,
        [this](const AlertSubject& packet, const platform::IpAddress& remote_address) {
            check_threat_intel(*ctx_, packet, remote_address);
        },
        ctx_->wall_now());
}

void AnalysisSink::on_arp(std::span<const std::uint8_t> frame) {
    if (!ctx_->detectors) return;
    if (auto finding = ctx_->detectors->arp.observe(frame, ctx_->now())) raise_arp_alert(*ctx_, *finding);
}

}  // namespace corvantide::capture::analysis
