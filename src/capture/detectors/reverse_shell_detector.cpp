/*
 * Turns a packet from a listed process to a public address into at most one alert. A shell on a
 * port that is not exempt is tried first as a reverse shell, then a system tool is tried as living
 * off the land. Both kinds keep their last alert times in the same map, under keys that differ in
 * a flag and the port.
 */
#include "capture/detectors/reverse_shell_detector.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "capture/detectors/net_address.hpp"
#include "capture/detectors/process_lists.hpp"
#include "core/program_name.hpp"

namespace corvantide::capture::detectors {

using models::Severity;
using models::ThreatCategory;

std::size_t SystemToolKeyHash::operator()(const SystemToolKey& k) const noexcept {
    // Port, name and flag take separate bits (16 to 31, 8 to 15, and 0), so none overwrites
    // another.
    const std::uint64_t tag = std::uint64_t{k.port} << 16 | std::uint64_t{k.name} << 8 | (k.reverse_shell ? 1U : 0U);
    std::size_t h = core::mix_bits(std::uint64_t{k.v4} << 32 ^ tag * 0x9E3779B97F4A7C15ULL);
    if (!k.other_address.empty()) h ^= std::hash<std::string>{}(k.other_address);
    return h;
}

namespace {

// Claims the key when its quiet period is over (or it is new) and renews it.
bool claim(SystemToolAlerts& alerts, const SystemToolKey& key, Instant now) {
    // Only a granted alert renews the time. Packets refused during the quiet period don't extend
    // it, so steady traffic alerts again once the full period has passed.
    bool quiet = false;
    alerts.last_alert.read(key, [&](Instant last) { quiet = now - last < alerts.quiet_period; });
    if (quiet) return false;
    alerts.last_alert.update(key, now, [&](Instant& last) { last = now; });
    return true;
}

}  // namespace

std::optional<DetectorHit> detect_reverse_shell(SystemToolAlerts& alerts, const PacketFields& packet, Instant now) {
    const ProcessListMatch listed = match_process_lists(packet.process_name);
    if (!listed.shell && !listed.tool) return std::nullopt;
    if (!is_public_address(packet.remote_ip)) return std::nullopt;

    // A dotted quad names its number one to one, so the number keys it; other address texts
    // (never IPv4) key by their text.
    // The memory keys by the lower-case name: "bash" and "bash.exe" are one listed name but two
    // processes' names.
    SystemToolKey key;
    const bool exe_suffix = core::without_exe_suffix(packet.process_name).size() != packet.process_name.size();
    // "bash" is at place 6 in the table, so it gives 12 and "bash.exe" gives 13. The last place,
    // 32, gives at most 65, well within a byte.
    key.name = static_cast<std::uint8_t>(listed.index << 1 | (exe_suffix ? 1U : 0U));
    if (packet.remote_ip.find(':') == std::string_view::npos) {
        key.v4 = packet.remote_v4;
    } else {
        key.other_address = std::string(packet.remote_ip);
    }

    const bool exempt = std::find(kReverseShellExemptPorts.begin(), kReverseShellExemptPorts.end(),
                                  packet.remote_port) != kReverseShellExemptPorts.end();
    if (listed.shell && !exempt) {
        key.reverse_shell = true;
        key.port = packet.remote_port;
        if (claim(alerts, key, now)) {
            DetectorHit hit = hit_toward_remote(packet);
            hit.dedupe_key = fmt::format("revsh|{}|{}:{}", packet.process_name, packet.remote_ip, packet.remote_port);
            hit.category = ThreatCategory::ReverseShell;
            hit.severity = Severity::Critical;
            hit.message = fmt::format("Reverse shell suspect: {} -> {}:{} ({})", packet.process_name, packet.remote_ip,
                                      packet.remote_port, packet.protocol);
            return hit;
        }
        // The same key object now serves the system-tool claim, which must not depend on the port.
        // For "cmd.exe", which is in both lists, a first packet to port 4444 raises the reverse
        // shell; a second within the quiet period falls through to here and can still raise the
        // tool alert.
        key.reverse_shell = false;
        key.port = 0;
    }

    if (listed.tool && claim(alerts, key, now)) {
        DetectorHit hit = hit_toward_remote(packet);
        hit.dedupe_key = fmt::format("lotl|{}|{}", packet.process_name, packet.remote_ip);
        hit.category = ThreatCategory::LivingOffTheLand;
        // A tool that is also a shell, such as "cmd.exe", ranks High; "certutil.exe" ranks Medium.
        hit.severity = listed.shell ? Severity::High : Severity::Medium;
        hit.message = fmt::format("LOTL: {} -> {}:{} ({})", packet.process_name, packet.remote_ip, packet.remote_port,
                                  packet.protocol);
        return hit;
    }
    return std::nullopt;
}

}  // namespace corvantide::capture::detectors
