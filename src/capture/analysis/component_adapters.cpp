#include "capture/analysis/component_adapters.hpp"

#include "baseline/baseline_store.hpp"
#include "capture/analysis/alerting.hpp"
#include "capture/analysis/packet_analysis.hpp"
#include "capture/analysis/threat_match.hpp"
#include "decoy/decoy_store.hpp"

namespace corvantide::capture::analysis {

StoreBaselineLookup::StoreBaselineLookup(std::shared_ptr<baseline::BaselineStore> store, WallClock wall)
    : store_(std::move(store)), wall_(wall ? std::move(wall) : WallClock([] { return std::chrono::system_clock::now(); })) {}

BaselineAnswer StoreBaselineLookup::lookup(std::string_view process_name, std::string_view dst_ip,
                                           std::uint16_t dst_port, std::string_view protocol) const {
    if (!store_) return {};
    const baseline::BaselineLookup found = store_->lookup(process_name, dst_ip, dst_port, protocol, wall_());
    return BaselineAnswer{found.known, found.age_days, found.freshness};
}

void StoreDecoySource::visit(const std::function<bool(const models::Decoy&)>& visit) const {
    if (!store_) return;
    store_->read([&](const std::vector<models::Decoy>& decoys) {
        for (const auto& d : decoys)
            if (visit(d)) return;
    });
}

void raise_arp_alert(PacketContext& ctx, const ArpSpoofFinding& finding) {
    detectors::DetectorHit hit;
    hit.dedupe_key = finding.dedupe_key;
    hit.category = models::ThreatCategory::ArpSpoofing;
    hit.severity = models::Severity::Critical;
    hit.message = finding.message;
    hit.indicator = finding.ip;
    hit.src_ip = finding.ip;
    hit.dst_ip = finding.ip;
    hit.protocol = "ARP";
    hit.process_name = "kernel";
    raise_behavioral_alert(ctx, hit);
}

CaptureHooks make_capture_hooks(std::shared_ptr<PacketContext> ctx, std::shared_ptr<FlowTable> flows,
                                std::shared_ptr<AppTrafficMap> app_traffic, PortMapper& port_map,
                                LocalAddrs local_addrs) {
    auto sink = std::make_shared<AnalysisSink>(ctx, std::move(flows), std::move(app_traffic), port_map,
                                               std::move(local_addrs));
    CaptureHooks hooks;
    hooks.analyze_ipv4 = [sink](std::span<const std::uint8_t> packet) { sink->on_ipv4(packet); };
    hooks.check_threat_intel = [ctx](const std::string& src, const std::string& remote, std::uint16_t remote_port,
                                     const std::string& protocol, const std::string& process, std::uint32_t pid,
                                     std::uint64_t bytes) {
        check_threat_intel(*ctx, src, remote, remote_port, protocol, process, pid, bytes);
    };
    hooks.raise_arp_alert = [ctx](const ArpSpoofFinding& finding) { raise_arp_alert(*ctx, finding); };
    return hooks;
}

}  // namespace corvantide::capture::analysis
