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
#include "db/database.hpp"
#include "db/sampling.hpp"
#include "threat_intel/abuse_ipdb.hpp"
#include "threat_intel/geoip.hpp"
#include "threat_intel/store.hpp"

namespace corvantide::capture::analysis {

namespace {

using detectors::DetectorHit;
using detectors::PacketFields;

constexpr std::uint16_t kDnsPort = 53;
// How often the capture thread drops the detectors' idle keys.
constexpr std::chrono::seconds kEvictionPeriod{60};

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

// One packet's ends as the analysis hands them on: the two texts, the direction and the remote
// end. Built in place and never moved, so that views of its texts stay valid.
struct PacketSides {
    std::string src_ip;
    // Over IPv6 written only when it is the remote end: nothing else of an IPv6 packet reads it.
    std::string dst_ip;
    std::uint8_t direction = kDirectionNeither;
    std::uint16_t remote_port = 0;
    // IPv4 only: the two addresses as numbers (host order), as the detectors and flows key them.
    std::uint32_t src_v4 = 0;
    std::uint32_t dst_v4 = 0;

    bool inbound() const noexcept { return direction == kDirectionInbound; }
    // The destination, unless the packet came in.
    std::string_view remote() const noexcept { return inbound() ? src_ip : dst_ip; }
    const platform::IpAddress& remote_address(const TransportReading& read) const noexcept {
        return inbound() ? read.src_address : read.dst_address;
    }
    std::uint64_t sent(const TransportReading& read) const noexcept { return inbound() ? 0 : read.byte_count; }
    std::uint64_t received(const TransportReading& read) const noexcept { return inbound() ? read.byte_count : 0; }
};

// The rule of classify_direction: outbound when only the source is local, inbound when only the
// destination is, else neither with the destination as the remote end.
std::uint8_t direction_code(bool src_local, bool dst_local) noexcept {
    if (src_local && !dst_local) return kDirectionOutbound;
    if (dst_local && !src_local) return kDirectionInbound;
    return kDirectionNeither;
}

// IPv4: the rule over numbers, and both texts written without dividing (the detectors read both).
void fill_sides_v4(PacketSides& sides, const TransportReading& read, const LocalIpv4& local) {
    const auto src = std::span<const std::uint8_t, 4>(read.src_address.bytes.data(), 4);
    const auto dst = std::span<const std::uint8_t, 4>(read.dst_address.bytes.data(), 4);
    sides.src_v4 = ipv4_number(src);
    sides.dst_v4 = ipv4_number(dst);
    sides.direction = direction_code(local.contains(sides.src_v4), local.contains(sides.dst_v4));
    sides.remote_port = sides.inbound() ? read.src_port : read.dst_port;
    assign_dotted(sides.src_ip, src);
    assign_dotted(sides.dst_ip, dst);
}

// IPv6: the texts (RFC 5952) written only where they are handed on.
void fill_sides_v6(PacketSides& sides, const TransportReading& read, const LocalAddrs& local) {
    sides.direction = direction_of(read.src_address, read.dst_address, local);
    sides.remote_port = sides.inbound() ? read.src_port : read.dst_port;
    sides.src_ip = read.src_address.text();
    if (!sides.inbound()) sides.dst_ip = read.dst_address.text();
}

const std::string& protocol_text(const TransportReading& read) {
    static const std::string kTcp = "TCP", kUdp = "UDP";
    return read.tcp() ? kTcp : kUdp;
}

bool is_http_port(std::uint16_t port) {
    for (auto p : detectors::kHttpWebPorts)
        if (p == port) return true;
    return false;
}

// Where a detector's hit is reported to.
struct HitReport {
    const AlertRaising& with;
    const IntelLookups& intel;
};

void report(const HitReport& to, std::optional<DetectorHit> hit) {
    if (hit) report_hit(to.with, to.intel, std::move(*hit));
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

// Where a new flow is announced: the live feed, and the two lookups its event carries.
struct NewConnectionFeed {
    const std::optional<models::EventSender>& events;
    const threat_intel::GeoIp* geoip;   // null: no location
    const threat_intel::VpnIntel* vpn;  // null: no VPN match
    // Whether anyone listens: with no live-feed client the send would drop the event.
    bool listened() const { return events && events->receiver_count() > 0; }
};

// Announces a new flow on the live feed.
void publish_new_connection(const NewConnectionFeed& feed, const TransportReading& read, const PacketSides& sides,
                            const ProcessIdentity& owner, const FlowPacket& packet) {
    NewConnectionPayload event;
    event.process = owner.name;
    event.command_line = owner.command_line;
    event.src_ip = sides.src_ip;
    event.dst_ip = sides.dst_ip;
    event.src_port = read.src_port;
    event.dst_port = read.dst_port;
    event.protocol = "TCP";
    event.direction = sides.direction == kDirectionOutbound  ? "outbound"
                      : sides.direction == kDirectionInbound ? "inbound"
                                                             : "unknown";
    if (auto remote = parse_ip_address(sides.remote())) {
        if (feed.geoip != nullptr) {
            threat_intel::GeoInfo geo = feed.geoip->lookup(*remote);
            event.country_code = std::move(geo.country_code);
            event.city = std::move(geo.city);
            event.latitude = geo.latitude;
            event.longitude = geo.longitude;
        }
        VpnEnrichment vpn = check_vpn(feed.vpn, *remote);
        event.is_vpn = vpn.is_vpn;
        event.vpn_provider = std::move(vpn.provider);
    }
    event.bytes_sent = packet.sent;
    event.bytes_recv = packet.received;
    event.timestamp = packet.wall;
    if (feed.events) feed.events->send(to_ws_event(event));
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
void update_flow(const NewConnectionFeed& feed, FlowTable& flows, const TransportReading& read,
                 const PacketSides& sides, const ProcessIdentity& owner, const FlowPacket& packet) {
    flows.add(packet.key, packet.sent, packet.received, packet.now, packet.wall, [&] {
        // The location and VPN lookups feed only the event: when no live-feed client listens the
        // send would drop it, so none of it is built.
        if (feed.listened()) publish_new_connection(feed, read, sides, owner, packet);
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

void report_hit(const AlertRaising& with, const IntelLookups& intel, DetectorHit hit) {
    if (hit.wants_abuseipdb_score && intel.abuse) {
        hit.abuseipdb_score = intel.abuse->cached_score(hit.src_ip);
        if (!hit.abuseipdb_score) spawn_detached(with.outlets.executor, abuseipdb_lookup_task(hit.src_ip, intel.abuse));
    }
    // A duplicate would be dropped by the deduplication that raising begins with.
    if (!hit.duplicate) raise_behavioral_alert(with, hit);
    if (hit.record_probe && intel.iocs) intel.iocs->record_probe(hit.src_ip, with.clocks.now());
}

namespace {

// What one packet's analysis writes to, besides the per-packet context.
struct AnalysisTargets {
    FlowTable& flows;
    AppTrafficMap& app_traffic;
    PortOwnerLookup port_map;
};

const ProcessIdentity& resolve_owner(PortOwnerLookup port_map, const ProcessCache& cache,
                                     const TransportReading& read) {
    const PacketEnds ends = PacketEnds::of(read.src_address, read.src_port, read.dst_address, read.dst_port);
    return read.tcp() ? port_map.resolve_tcp_process(ends, cache) : port_map.resolve_udp_process(ends, cache);
}

// The threat-intelligence match toward the packet's remote end; its result is not used here.
void match_threat_intel(const HitReport& to, const TransportReading& read, const PacketSides& sides,
                        const ProcessIdentity& owner) {
    check_threat_intel(to.with, to.intel,
                       {.src_ip = sides.src_ip,
                        .dst_ip = sides.remote(),
                        .dst_port = sides.remote_port,
                        .protocol = protocol_text(read),
                        .process_name = owner.name,
                        .pid = owner.pid,
                        .bytes = read.byte_count},
                       sides.remote_address(read));
}

void add_to_aggregate(AppTrafficMap& app_traffic, const TransportReading& read, const PacketSides& sides,
                      const ProcessIdentity& owner, std::chrono::system_clock::time_point wall) {
    record_app_traffic(app_traffic,
                       {.process_name = owner.name,
                        .exe_path = owner.exe_path,
                        .pid = owner.pid,
                        .sent_bytes = sides.sent(read),
                        .recv_bytes = sides.received(read),
                        .remote_addr = sides.remote(),
                        .remote_port = sides.remote_port,
                        .payload = read.payload},
                       wall);
}

PacketFields detector_fields(const TransportReading& read, const PacketSides& sides, const ProcessIdentity& owner) {
    PacketFields fields;
    fields.src_ip = sides.src_ip;
    fields.dst_ip = sides.dst_ip;
    fields.src_v4 = sides.src_v4;
    fields.dst_v4 = sides.dst_v4;
    fields.remote_v4 = sides.inbound() ? sides.src_v4 : sides.dst_v4;
    fields.src_port = read.src_port;
    fields.dst_port = read.dst_port;
    fields.remote_ip = sides.remote();
    fields.remote_port = sides.remote_port;
    fields.direction = detectors::direction_code(sides.direction);
    fields.protocol = protocol_text(read);
    fields.process_name = owner.name;
    fields.pid = owner.pid;
    fields.bytes = read.byte_count;
    fields.payload = read.payload;
    return fields;
}

// The detectors' memories one packet reaches, what they read besides, and the packet as they read it.
struct DetectorPass {
    const HitReport& to;
    const DetectorHandles& detection;
    detectors::DetectorState& state;
    // The trackers keyed by the remote host alone: this worker's own when there are several.
    detectors::DetectorState& own;
    const PacketFields& fields;
    detectors::MiningKeywordOnce& keyword;
    detectors::Instant now;

    void mining() {
        report(to, detect_cryptomining(own.mining_hits, fields, now, &keyword, &state.behavioral_alert_times));
    }
};

void run_tcp_detectors(DetectorPass& pass, const TransportReading& read) {
    auto& [to, detection, state, own, fields, keyword, now] = pass;
    const auto code = fields.direction;
    const bool syn = is_syn_only(read.tcp_flags);
    if (code == detectors::DirectionCode::Outbound)
        report(to, detect_reverse_shell(own.system_tool_alerts, fields, now));
    if (syn) {
        // An inbound scan is keyed by its source, the remote host; a scan from this machine by
        // our own address, which every worker sees.
        const bool inbound = code == detectors::DirectionCode::Inbound;
        const detectors::AlertDeduplicator* raised = &state.behavioral_alert_times;
        report(to, detect_port_scan(inbound ? own.port_scan_tracker : state.port_scan_tracker, fields, now, raised));
        if (inbound) {
            const bool open = detection.open_tcp_ports && detection.open_tcp_ports->contains(read.dst_port);
            report(to, detect_closed_port_probe(own.probe_tracker, fields, open, now, raised));
            report(to, detect_brute_force(own.brute_force_tracker, fields, now));
            report(to, detect_flood(own.flood_tracker, fields, true, now, raised));
        }
    }
    if (sample_packet()) {
        if (syn) report(to, detect_beacon(own.beacon_history, fields, now, &state.behavioral_alert_times));
        if (code == detectors::DirectionCode::Outbound && !read.payload.empty())
            report(to, detect_exfiltration(state.exfiltration, fields, now));
        if (is_http_port(fields.remote_port)) report(to, detect_http_anomaly(own.http_write_times, fields, now));
        pass.mining();
    }
    if (syn && code == detectors::DirectionCode::Outbound) {
        report(to, detect_lateral_movement(state.lateral_contacts, fields, now));
        // The miner check again, sampled or not. The sampled call reads payloads, which only some
        // packets get at Low and Medium; this one makes every connection to a pool port count
        // from its first SYN at every level. Both calls count a hit, so a sampled outbound SYN
        // adds two toward the five port hits: the alerts have always been raised on that count.
        pass.mining();
    }
}

void run_udp_detectors(DetectorPass& pass, const TransportReading& read) {
    auto& [to, detection, state, own, fields, keyword, now] = pass;
    const auto code = fields.direction;
    if (code == detectors::DirectionCode::Outbound) {
        report(to, detect_reverse_shell(own.system_tool_alerts, fields, now));
    } else if (code == detectors::DirectionCode::Inbound) {
        report(to, detect_flood(own.flood_tracker, fields, false, now, &state.behavioral_alert_times));
    }
    if (!read.payload.empty() && read.dst_port == kDnsPort) {
        const auto& db = to.with.outlets.db;
        MemoryDomainWhitelist whitelist(db ? db->domain_whitelist.get() : nullptr);
        std::optional<NrdList> nrd;
        if (detection.nrd) nrd.emplace(*detection.nrd);
        auto dns = detectors::analyze_dns_query(state.domain_alert_times, fields, whitelist, nrd ? &*nrd : nullptr,
                                                now);
        for (auto& hit : dns.hits) report_hit(to.with, to.intel, std::move(hit));
    }
    if (sample_packet()) {
        report(to, detect_beacon(own.beacon_history, fields, now, &state.behavioral_alert_times));
        if (!read.payload.empty() && code == detectors::DirectionCode::Outbound) {
            report(to, detect_exfiltration(state.exfiltration, fields, now));
            pass.mining();
        }
    }
    // As for TCP: every outbound datagram reaches the miner check whatever the sampling, and a
    // sampled one with a payload is checked, and counted, twice.
    if (code == detectors::DirectionCode::Outbound) pass.mining();
}

// The machine's addresses, in the form each family's direction test reads.
struct LocalEnds {
    const LocalIpv4& v4;
    const LocalAddrs& all;
};

// The detectors in their fixed order, then the flow of a TCP packet. `detection` holds a detector state.
void detect_and_track(const TransportReading& read, const PacketSides& sides, const ProcessIdentity& owner,
                      AnalysisTargets to, const HitReport& report_to, const DetectorHandles& detection,
                      detectors::Instant now, std::chrono::system_clock::time_point wall) {
    const PacketFields fields = detector_fields(read, sides, owner);
    detectors::MiningKeywordOnce keyword(read.payload);
    detectors::DetectorState& state = *detection.detectors;
    detectors::DetectorState& own = detection.source_detectors ? *detection.source_detectors : state;
    DetectorPass pass{report_to, detection, state, own, fields, keyword, now};
    if (!read.tcp()) {
        run_udp_detectors(pass, read);
        return;
    }
    run_tcp_detectors(pass, read);
    const AlertRaising& with = report_to.with;
    update_flow({with.outlets.events, with.enrichment.geoip.get(), with.enrichment.vpn.get()}, to.flows, read, sides,
                owner,
                {.key = FlowKey{sides.src_v4, sides.dst_v4, read.src_port, read.dst_port},
                 .sent = sides.sent(read),
                 .received = sides.received(read),
                 .now = now,
                 .wall = wall});
}

// One TCP or UDP packet of either family: its ends, its owner, the threat-intelligence match, then
// (IPv4 only) the detectors and the flow, and its process's aggregate, all as at one reading of
// each clock. IPv6 creates no flow and runs no detector; without detector state nothing of an IPv4
// packet is analysed. `now` is the detectors' clock, read for IPv4 only.
void analyze_transport(const TransportReading& read, AnalysisTargets to, const PacketContext& ctx, LocalEnds local,
                       detectors::Instant now) {
    const bool v4 = read.v4();
    if (v4 && !ctx.detection.detectors) return;
    PacketSides sides;
    if (v4)
        fill_sides_v4(sides, read, local.v4);
    else
        fill_sides_v6(sides, read, local.all);
    const ProcessIdentity& owner = resolve_owner(to.port_map, ctx.enrichment.process_cache, read);
    const AlertRaising with = alert_raising(ctx);
    const HitReport report_to{with, ctx.intel};
    match_threat_intel(report_to, read, sides, owner);
    const auto wall = ctx.clocks.wall_now();
    if (v4) detect_and_track(read, sides, owner, to, report_to, ctx.detection, now, wall);
    add_to_aggregate(to.app_traffic, read, sides, owner, wall);
}

}  // namespace

void analyze_ipv4_packet(std::span<const std::uint8_t> packet, FlowTable& flows, AppTrafficMap& app_traffic,
                         PortOwnerLookup port_map, const PacketContext& ctx, const LocalAddrs& local_addrs) {
    analyze_ipv4_packet_at(packet, flows, app_traffic, port_map, ctx, local_addrs, ctx.clocks.now());
}

void analyze_ipv4_packet_at(std::span<const std::uint8_t> packet, FlowTable& flows, AppTrafficMap& app_traffic,
                            PortOwnerLookup port_map, const PacketContext& ctx, const LocalAddrs& local_addrs,
                            detectors::Instant now) {
    if (const auto read = read_ipv4_transport(packet))
        analyze_transport(*read, {flows, app_traffic, port_map}, ctx, {LocalIpv4(local_addrs), local_addrs}, now);
}

AnalysisSink::AnalysisSink(std::shared_ptr<PacketContext> ctx, std::shared_ptr<FlowTable> flows,
                           std::shared_ptr<AppTrafficMap> app_traffic, PortOwnerLookup port_map, LocalAddrs local_addrs)
    : ctx_(std::move(ctx)),
      flows_(std::move(flows)),
      app_traffic_(std::move(app_traffic)),
      port_map_(port_map),
      local_addrs_(std::move(local_addrs)),
      local_ipv4_(local_addrs_) {}

void AnalysisSink::housekeeping(detectors::Instant now) {
    const DetectorHandles& detection = ctx_->detection;
    if (detection.open_tcp_ports && port_map_.last_refresh()) {
        const auto version = port_map_.listening_version();
        if (version != listening_seen_) {
            listening_seen_ = version;
            detection.open_tcp_ports->replace(port_map_.listening_tcp_ports());
        }
    }
    if (!last_eviction_) {
        last_eviction_ = now;
    } else if (detectors::age(now, *last_eviction_) >= kEvictionPeriod) {
        last_eviction_ = now;
        if (detection.source_detectors) detection.source_detectors->evict_expired(now);
        if (detection.evicts_shared) {
            if (detection.detectors) detection.detectors->evict_expired(now);
            ctx_->intel.threat_intel_alert_times->evict_idle(now);
        }
    }
}

void AnalysisSink::on_ipv4(std::span<const std::uint8_t> packet) { on_ipv4_read(packet, read_ipv4_transport(packet)); }

void AnalysisSink::on_ipv6(std::span<const std::uint8_t> frame) {
    on_ipv6_read(frame, read_ipv6_transport(frame.subspan(EthernetView::kHeaderLength)));
}

void AnalysisSink::on_ipv4_read(std::span<const std::uint8_t> /*packet*/, const std::optional<TransportReading>& read) {
    const auto now = ctx_->clocks.now();
    housekeeping(now);
    if (read) analyze_transport(*read, {*flows_, *app_traffic_, port_map_}, *ctx_, {local_ipv4_, local_addrs_}, now);
}

void AnalysisSink::on_ipv6_read(std::span<const std::uint8_t> /*frame*/, const std::optional<TransportReading>& read) {
    // No detector reads an IPv6 packet: its monotonic clock is not read.
    if (read) analyze_transport(*read, {*flows_, *app_traffic_, port_map_}, *ctx_, {local_ipv4_, local_addrs_}, {});
}

void AnalysisSink::on_arp(std::span<const std::uint8_t> frame) {
    const auto& state = ctx_->detection.detectors;
    if (!state) return;
    if (auto finding = state->arp.observe(frame, ctx_->clocks.now())) raise_arp_alert(alert_raising(*ctx_), *finding);
}

}  // namespace corvantide::capture::analysis
