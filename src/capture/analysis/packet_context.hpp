#pragma once

// The handles that per-packet analysis, the threat-intelligence match and alert raising share,
// grouped by what reads them. The capture loop builds one before its first frame; each step takes
// only the groups it reads. Parts of the agent that come later (the endpoint baseline, the decoy
// store, notifications) are reached through the narrow interfaces below, which their owners
// implement.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "capture/detectors/alert_dedup.hpp"
#include "capture/detectors/detector_types.hpp"
#include "capture/frame_time.hpp"
#include "capture/process_cache.hpp"
#include "core/now.hpp"
#include "models/decoy.hpp"
#include "models/event_sender.hpp"
#include "models/threat_alert.hpp"
#include "models/ws_event.hpp"
#include "platform/coarse_clock.hpp"

namespace corvantide::db {
class Database;
}
namespace corvantide::core {
class InFlight;
}
namespace corvantide::threat_intel {
class IocStore;
class GeoIp;
class VpnIntel;
class NrdDb;
class AbuseIpDbClient;
}  // namespace corvantide::threat_intel
namespace corvantide::capture {
class PcapRing;
}
namespace corvantide::capture::detectors {
struct DetectorState;
}

namespace corvantide::capture::analysis {

// Every TCP and UDP packet that reaches the sampling point counts here; the metrics read it. Every
// capture worker adds to it for every packet: on a line of its own, so no other value's readers
// pay for that.
alignas(64) inline std::atomic<std::uint64_t> ANALYZED_PACKET_COUNT{0};

inline constexpr std::chrono::seconds kThreatIntelDedupWindow{60};

// What the endpoint baseline knows about (process, address, port, protocol).
struct BaselineAnswer {
    bool known = false;
    std::optional<std::int64_t> age_days;  // present whenever known
    float freshness = 0.0F;                // 0 to 1

    friend bool operator==(const BaselineAnswer&, const BaselineAnswer&) = default;
};

class BaselineLookup {
public:
    virtual ~BaselineLookup() = default;
    // Synchronous and lock-light: called on the capture thread. Ages and freshness are as at `at`,
    // the time of the packet being analysed.
    virtual BaselineAnswer lookup(std::string_view process_name, std::string_view dst_ip, std::uint16_t dst_port,
                                  std::string_view protocol, std::chrono::system_clock::time_point at) const = 0;
};

// The user's decoys, read in list order under the store's read lock.
class DecoySource {
public:
    virtual ~DecoySource() = default;
    // Calls `visit` on each decoy in order until it returns true; the lock is held only meanwhile.
    virtual void visit(const std::function<bool(const models::Decoy&)>& visit) const = 0;
};

// A decoy list held here, for start-up until the decoy store exists and for tests.
class SharedDecoyList final : public DecoySource {
public:
    void replace(std::vector<models::Decoy> decoys);
    void visit(const std::function<bool(const models::Decoy&)>& visit) const override;

private:
    mutable std::shared_mutex mutex_;
    std::vector<models::Decoy> decoys_;
};

// Hands an alert over for delivery and returns at once; delivery runs on the runtime.
class AlertNotifier {
public:
    virtual ~AlertNotifier() = default;
    virtual void notify(models::AlertNotification alert) = 0;
};

// Local TCP ports that accept connections; empty means every port counts as closed. Read for every
// inbound SYN by every capture worker: one bit per port, read without a lock, since a reader-writer
// lock's reader count is a line every worker writes. A reader racing a replacement sees each port
// either as before or as after it, as with a lock taken just before or just after.
class OpenTcpPorts {
public:
    bool contains(std::uint16_t port) const noexcept {
        return (words_[port >> 6].load(std::memory_order_relaxed) >> (port & 63)) & 1;
    }
    template <class Range>
    void replace(const Range& range) {
        std::array<std::uint64_t, kWords> fresh{};
        for (const std::uint16_t port : range) fresh[port >> 6] |= std::uint64_t{1} << (port & 63);
        std::lock_guard lock(writer_);
        for (std::size_t i = 0; i < kWords; ++i) words_[i].store(fresh[i], std::memory_order_relaxed);
    }

private:
    static constexpr std::size_t kWords = 65536 / 64;
    std::mutex writer_;
    std::array<std::atomic<std::uint64_t>, kWords> words_{};
};

// The analysis' clocks, replaceable in tests. Both are the kernel's coarse clocks (a few
// milliseconds of resolution, a fifth of the cost of a precise reading): the detectors' windows
// and quiet periods are seconds long, and the wall clock stamps records and events.
struct PacketClocks {
    core::SteadyNow monotonic = [] { return platform::coarse_steady_now(); };
    core::WallNow wall = [] { return platform::coarse_system_now(); };
    // Set while a frame that waited for its owner is analysed: the clocks as read when it arrived.
    const capture::FrameTime* arrival = nullptr;

    detectors::Instant now() const { return arrival ? arrival->monotonic : monotonic(); }
    std::chrono::system_clock::time_point wall_now() const { return arrival ? arrival->wall : wall(); }
};

// What an alert is told with besides its packet: where its remote end is and who owns it, whether
// it is a VPN exit, what the endpoint baseline knows of it, and the owner's command line. The
// geolocation and VPN lists also locate the remote end of each new flow, and the process cache
// gives every packet's owner its command line.
struct EnrichmentSources {
    std::shared_ptr<threat_intel::GeoIp> geoip;   // null: no location
    std::shared_ptr<threat_intel::VpnIntel> vpn;  // null: no VPN match
    std::shared_ptr<BaselineLookup> baseline;     // null: every endpoint unknown
    ProcessCache process_cache{std::shared_ptr<platform::ProcessList>{}};
};

// Where an alert goes once raised. Nothing here is waited for by the capture thread.
struct AlertOutlets {
    // Where storage and AbuseIPDB queries run.
    boost::asio::any_io_executor executor;
    std::shared_ptr<db::Database> db;              // null: nothing stored, no whitelist (its in-memory list)
    std::optional<models::EventSender> events;     // none: nothing published
    std::shared_ptr<PcapRing> pcap;                // null: no dumps
    std::shared_ptr<AlertNotifier> notifier;       // null: no notifications
    std::shared_ptr<core::InFlight> alert_writes;  // null: alert rows not counted

    void publish(models::WsEvent event) const {
        if (events) events->send(std::move(event));
    }
};

// What the remote end of a packet is matched against: the indicators, AbuseIPDB, the user's
// decoys, and the memory of the indicator matches already raised.
struct IntelLookups {
    std::shared_ptr<threat_intel::IocStore> iocs;
    std::shared_ptr<threat_intel::AbuseIpDbClient> abuse;  // optional
    std::shared_ptr<DecoySource> decoys;                   // null: no decoys
    std::shared_ptr<detectors::AlertDeduplicator> threat_intel_alert_times =
        std::make_shared<detectors::AlertDeduplicator>(kThreatIntelDedupWindow);
};

// The detectors' memory and what they read besides the packet.
struct DetectorHandles {
    std::shared_ptr<detectors::DetectorState> detectors;
    // With several capture workers, this worker's own memory for the detectors whose every key
    // names one remote host: the kernel hands all of that host's frames to this worker, so no
    // other worker ever looks such a key up. What counts across remote hosts (scans from this
    // machine, lateral movement, domains, exfiltration, alert deduplication, ARP) stays in
    // `detectors`, which all workers share. Null: `detectors` holds everything.
    std::shared_ptr<detectors::DetectorState> source_detectors;
    // Whether this worker drops the idle keys of the shared `detectors`; one worker does.
    bool evicts_shared = true;
    std::shared_ptr<OpenTcpPorts> open_tcp_ports;
    std::shared_ptr<threat_intel::NrdDb> nrd;  // optional
};

// The handles of one capture worker. Start-up fills one and every worker analyses with its own
// copy, built before its first frame; each step of the analysis takes the groups it reads.
struct PacketContext {
    PacketClocks clocks;
    EnrichmentSources enrichment;
    AlertOutlets outlets;
    IntelLookups intel;
    DetectorHandles detection;
};

}  // namespace corvantide::capture::analysis
