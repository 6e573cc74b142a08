/*
 * Forwards the analysis' lookups and notifications to the stores and the manager behind them, and
 * turns an ARP finding into a detector hit that takes the same road as other behavioural alerts.
 */
#include "capture/analysis/component_adapters.hpp"

#include "baseline/baseline_store.hpp"
#include "capture/analysis/alerting.hpp"
#include "capture/analysis/packet_analysis.hpp"
#include "capture/analysis/threat_match.hpp"
#include "decoy/decoy_store.hpp"
#include "notification/notification_manager.hpp"

namespace corvantide::capture::analysis {

BaselineAnswer StoreBaselineLookup::lookup(std::string_view process_name, std::string_view dst_ip,
                                           std::uint16_t dst_port, std::string_view protocol,
                                           std::chrono::system_clock::time_point at) const {
    // Without a store the answer is a default-constructed one, not an error.
    if (!store_) return {};
    const baseline::BaselineLookup found = store_->lookup(process_name, dst_ip, dst_port, protocol, at);
    return BaselineAnswer{found.known, found.age_days, found.freshness};
}

void StoreDecoySource::visit(const std::function<bool(const models::Decoy&)>& visit) const {
    if (!store_ || store_->empty()) return;
    store_->read([&](const std::vector<models::Decoy>& decoys) {
        // A true from the visitor ends the walk early; the return leaves only this lambda.
        for (const auto& d : decoys)
            if (visit(d)) return;
    });
}

// Needs a non-null manager, as the pointer is used untested.
void ManagerNotifier::notify(models::AlertNotification alert) { manager_->notify(std::move(alert)); }

void raise_arp_alert(const AlertRaising& with, const ArpSpoofFinding& finding) {
    detectors::DetectorHit hit;
    // The finding's own key drives the deduplication, so repeats within its window raise nothing.
    hit.dedupe_key = finding.dedupe_key;
    hit.category = models::ThreatCategory::ArpSpoofing;
    hit.severity = models::Severity::Critical;
    hit.message = finding.message;
    // One address fills indicator, source and destination, so the PCAP tag, built from the
    // destination, names it too.
    hit.indicator = finding.ip;
    hit.src_ip = finding.ip;
    hit.dst_ip = finding.ip;
    hit.protocol = "ARP";
    hit.process_name = "kernel";
    raise_behavioral_alert(with, hit);
}

}  // namespace corvantide::capture::analysis
