#include "capture/detectors/reverse_shell_detector.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "capture/detectors/net_address.hpp"
#include "capture/detectors/process_lists.hpp"
#include "capture/detectors/text_util.hpp"

namespace corvantide::capture::detectors {

using models::Severity;
using models::ThreatCategory;

namespace {

// Claims the key when its quiet period is over (or it is new) and renews it.
bool claim(SystemToolAlerts& alerts, const std::string& key, Instant now) {
    bool quiet = false;
    alerts.last_alert.read(key, [&](Instant last) { quiet = now - last < alerts.quiet_period; });
    if (quiet) return false;
    alerts.last_alert.update(key, now, [&](Instant& last) { last = now; });
    return true;
}


}  // namespace

std::optional<DetectorHit> detect_reverse_shell(SystemToolAlerts& alerts, const PacketFields& packet, Instant now) {
    const bool shell = is_shell_process(packet.process_name);
    const bool tool = is_lotl_binary(packet.process_name);
    if (packet.process_name.empty() || (!shell && !tool)) return std::nullopt;
    if (!is_public_address(packet.remote_ip)) return std::nullopt;
    const std::string lower_name = ascii_lower(packet.process_name);

    const bool exempt = std::find(REVERSE_SHELL_EXEMPT_PORTS.begin(), REVERSE_SHELL_EXEMPT_PORTS.end(),
                                  packet.remote_port) != REVERSE_SHELL_EXEMPT_PORTS.end();
    if (shell && !exempt &&
        claim(alerts, fmt::format("revsh|{}|{}:{}", lower_name, packet.remote_ip, packet.remote_port), now)) {
        DetectorHit hit = hit_toward_remote(packet);
        hit.dedupe_key = fmt::format("revsh|{}|{}:{}", packet.process_name, packet.remote_ip, packet.remote_port);
        hit.category = ThreatCategory::ReverseShell;
        hit.severity = Severity::Critical;
        hit.message = fmt::format("Reverse shell suspect: {} -> {}:{} ({})", packet.process_name, packet.remote_ip,
                                  packet.remote_port, packet.protocol);
        return hit;
    }

    if (tool && claim(alerts, fmt::format("lotl|{}|{}", lower_name, packet.remote_ip), now)) {
        DetectorHit hit = hit_toward_remote(packet);
        hit.dedupe_key = fmt::format("lotl|{}|{}", packet.process_name, packet.remote_ip);
        hit.category = ThreatCategory::LivingOffTheLand;
        hit.severity = shell ? Severity::High : Severity::Medium;
        hit.message = fmt::format("LOTL: {} -> {}:{} ({})", packet.process_name, packet.remote_ip, packet.remote_port,
                                  packet.protocol);
        return hit;
    }
    return std::nullopt;
}

}  // namespace corvantide::capture::detectors
