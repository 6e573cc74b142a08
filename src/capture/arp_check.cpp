/*
 * Remembers which MAC addresses each IPv4 sender address has announced lately and reports a
 * finding when a frame's MAC differs from another one still remembered. Each accepted frame first
 * expires old entries, then looks for the previous MAC, and only then records its own.
 */
#include "capture/arp_check.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "capture/packet_headers.hpp"

namespace corvantide::capture {

namespace {

std::chrono::steady_clock::duration age(std::chrono::steady_clock::time_point now,
                                        std::chrono::steady_clock::time_point then) {
    // A time later than now counts as age zero, so such an entry is kept rather than expired.
    return then > now ? std::chrono::steady_clock::duration::zero() : now - then;
}

constexpr std::uint64_t kPruneEvery = 4096;

}  // namespace

std::optional<ArpSpoofFinding> ArpSpoofingCheck::observe(std::span<const std::uint8_t> frame,
                                                         std::chrono::steady_clock::time_point now) {
    if (frame.size() < kMinFrameLength) return std::nullopt;
    auto arp = ArpView::parse(frame.subspan(EthernetView::kHeaderLength));
    if (!arp) return std::nullopt;
    const auto sender = arp->sender_ip();
    // Address probes (RFC 5227) carry the sender address 0.0.0.0 from every host that joins the
    // network; they announce nobody's address.
    if (sender == Ipv4Address{0, 0, 0, 0}) return std::nullopt;

    // Only frames that parsed and name a sender count towards the 4096 between prunings.
    if (++observed_ % kPruneEvery == 0) prune(now);

    const std::string ip = ipv4_text(sender);
    const std::string mac = mac_text(arp->sender_mac());
    std::optional<std::string> previous;
    const std::size_t distinct = history_.upsert(ip, [&](std::vector<Seen>& seen) {
        std::erase_if(seen, [&](const Seen& s) { return age(now, s.at) > kWindow; });
        // Walks from the newest entry back. With A seen at 0 s and B at 100 s, a frame from A at
        // 200 s reports B as the previous MAC.
        for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
            if (it->mac != mac) {
                previous = it->mac;
                break;
            }
        }
        // Removing and appending again keeps each MAC once and moves it to the newest end, so the
        // size is the distinct count and the front is the oldest to drop.
        std::erase_if(seen, [&](const Seen& s) { return s.mac == mac; });
        seen.push_back({mac, now});
        if (seen.size() > kMaxMacsPerAddress) seen.erase(seen.begin());
        return seen.size();
    });
    if (distinct < 2 || !previous) return std::nullopt;
    return ArpSpoofFinding{ip, *previous, mac, fmt::format("arp|{}", ip),
                           fmt::format("ARP spoofing suspect: {} changed MAC from {} to {}", ip, *previous, mac)};
}

void ArpSpoofingCheck::prune(std::chrono::steady_clock::time_point now) {
    history_.retain([&](const std::string&, std::vector<Seen>& seen) {
        std::erase_if(seen, [&](const Seen& s) { return age(now, s.at) > kWindow; });
        return !seen.empty();
    });
}

}  // namespace corvantide::capture
