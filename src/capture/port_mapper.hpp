#pragma once

#include <chrono>
#include <cstdint>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/process_cache.hpp"
#include "platform/process_list.hpp"
#include "platform/socket_table.hpp"

namespace corvantide::capture {

struct PortOwner {
    // "pid:{}" when the process is not found.
    std::string name;
    std::string exe_path;
    std::uint32_t pid = 0;

    friend bool operator==(const PortOwner&, const PortOwner&) = default;
};

struct ProcessIdentity {
    std::string name = "unknown";
    std::string exe_path;
    std::uint32_t pid = 0;
    std::string command_line;

    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The three fields of the process monitor's record that owner resolution reads.
struct ProcessEventRecord {
    std::string name;
    std::string exe_path;
    std::string command_line;
};

// Reads one pid's record from the process monitor's map; none when it has no record.
using ProcessEventLookup = std::function<std::optional<ProcessEventRecord>(std::uint32_t pid)>;

// Local TCP and UDP ports to the processes that own them, rebuilt from the socket tables, with a
// memory of the owners seen during the last `recent_ttl` so that packets of sockets that have just
// closed can still be attributed. Used from the capture thread only.
class PortMapper {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kRefreshInterval{2};
    static constexpr std::chrono::seconds kRecentTtl{60};

    // Without `process_events`, names and paths come from `processes`, read at each refresh.
    PortMapper(std::shared_ptr<platform::SocketTable> sockets, ProcessEventLookup process_events,
               std::shared_ptr<platform::ProcessList> processes = {}, Clock clock = {},
               std::chrono::steady_clock::duration refresh_interval = kRefreshInterval,
               std::chrono::steady_clock::duration recent_ttl = kRecentTtl);

    // Rebuilds the maps from the socket tables. A failed read keeps the maps and the last refresh.
    void refresh();
    // True when no refresh has happened yet or the last one is `refresh_interval` old or older (a
    // last refresh later than now counts as just now).
    bool refresh_due() const;
    std::optional<std::chrono::steady_clock::time_point> last_refresh() const;

    // The owner of `first` if either map knows it, else that of `second`: the live map first,
    // then the recent owners younger than `recent_ttl`.
    std::optional<PortOwner> lookup_tcp_port(std::uint16_t first, std::uint16_t second) const;
    std::optional<PortOwner> lookup_udp_port(std::uint16_t first, std::uint16_t second) const;

    // Refreshes unconditionally; true when either live map grew.
    bool refresh_on_miss();

    // The owner of the packet's local end (source port first, then destination port); on a miss
    // one forced refresh and, when it found new sockets, a second lookup. The command line comes
    // from the process cache, else from the process monitor's record.
    ProcessIdentity resolve_tcp_process(std::uint16_t src_port, std::uint16_t dst_port, const ProcessCache& cache);
    ProcessIdentity resolve_udp_process(std::uint16_t src_port, std::uint16_t dst_port, const ProcessCache& cache);

    // TCP ports in the listening state at the last refresh, for the closed-port probe detector.
    std::vector<std::uint16_t> listening_tcp_ports() const;

    std::chrono::steady_clock::duration refresh_interval() const noexcept { return refresh_interval_; }
    std::chrono::steady_clock::duration recent_ttl() const noexcept { return recent_ttl_; }

private:
    using Owners = std::unordered_map<std::uint16_t, PortOwner>;
    using Recent = std::unordered_map<std::uint16_t, std::pair<PortOwner, std::chrono::steady_clock::time_point>>;

    std::optional<PortOwner> lookup(const Owners& live, std::shared_mutex& live_mutex, const Recent& recent,
                                    std::shared_mutex& recent_mutex, std::uint16_t first,
                                    std::uint16_t second) const;
    ProcessIdentity resolve(bool tcp, std::uint16_t src_port, std::uint16_t dst_port, const ProcessCache& cache);
    void merge_recent(Recent& recent, std::shared_mutex& mutex, const Owners& fresh,
                      std::chrono::steady_clock::time_point now);

    std::shared_ptr<platform::SocketTable> sockets_;
    ProcessEventLookup process_events_;
    std::shared_ptr<platform::ProcessList> processes_;
    Clock clock_;
    const std::chrono::steady_clock::duration refresh_interval_;
    const std::chrono::steady_clock::duration recent_ttl_;

    mutable std::shared_mutex tcp_mutex_, udp_mutex_, tcp_recent_mutex_, udp_recent_mutex_;
    Owners tcp_owners_, udp_owners_;
    Recent tcp_recent_, udp_recent_;
    // The last refresh's time since the clock's epoch; kNever before the first. Read for every
    // frame, so an atomic rather than a lock.
    static constexpr std::chrono::steady_clock::rep kNever = std::numeric_limits<std::chrono::steady_clock::rep>::min();
    std::atomic<std::chrono::steady_clock::rep> last_refresh_{kNever};
    std::vector<std::uint16_t> listening_;
};

}  // namespace corvantide::capture
