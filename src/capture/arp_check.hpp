#pragma once

// Catches ARP spoofing: an IPv4 address that announces a second MAC address within 600 s. Signal:
// the sender addresses of every ARP frame (requests and replies alike).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/sharded_map.hpp"

namespace corvantide::capture {

struct ArpSpoofFinding {
    // The alert to raise: category arp_spoofing, severity critical, indicator, source and
    // destination all `ip`, port 0, protocol "ARP", process "kernel", pid 0, bytes 0.
    std::string ip;
    std::string previous_mac;
    std::string mac;
    std::string dedupe_key;  // "arp|{ip}"
    std::string message;     // "ARP spoofing suspect: {ip} changed MAC from {previous} to {mac}"
};

class ArpSpoofingCheck {
public:
    static constexpr std::chrono::seconds kWindow{600};
    static constexpr std::size_t kMinFrameLength = 42;
    // Distinct MACs remembered per address; more than a handful already means an alert.
    static constexpr std::size_t kMaxMacsPerAddress = 16;

    // One ARP frame (the whole Ethernet frame). A finding when the sender address has shown two or
    // more MACs within the window.
    std::optional<ArpSpoofFinding> observe(std::span<const std::uint8_t> frame,
                                           std::chrono::steady_clock::time_point now);

    // Forgets the addresses not heard from within the window, so forged senders cannot grow the
    // history without bound. `observe` calls it now and then by itself.
    void prune(std::chrono::steady_clock::time_point now);

    std::size_t addresses() const { return history_.size(); }

private:
    struct Seen {
        std::string mac;
        std::chrono::steady_clock::time_point at;
    };
    // Per address, each MAC once with the time it was last seen, oldest first: the same previous
    // MAC and the same count of distinct MACs as a list of every frame would give.
    core::ShardedMap<std::string, std::vector<Seen>> history_;
    std::uint64_t observed_ = 0;
};

}  // namespace corvantide::capture
