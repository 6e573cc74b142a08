#include "capture/port_mapper.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/coarse_clock.hpp"

namespace corvantide::capture {

namespace {

constexpr std::string_view kTarget = "corvantide_agent::capture::port_mapper";

std::chrono::steady_clock::duration age(std::chrono::steady_clock::time_point now,
                                        std::chrono::steady_clock::time_point then) {
    return then > now ? std::chrono::steady_clock::duration::zero() : now - then;
}

}  // namespace

PortMapper::PortMapper(std::shared_ptr<platform::SocketTable> sockets, ProcessEventLookup process_events,
                       std::shared_ptr<platform::ProcessList> processes, Clock clock,
                       std::chrono::steady_clock::duration refresh_interval,
                       std::chrono::steady_clock::duration recent_ttl)
    : sockets_(std::move(sockets)),
      process_events_(std::move(process_events)),
      processes_(std::move(processes)),
      // The cadence and the recent owners' minute need no finer clock, and the cadence is read
      // for every frame.
      clock_(clock ? std::move(clock) : Clock([] { return platform::coarse_steady_now(); })),
      refresh_interval_(refresh_interval),
      recent_ttl_(recent_ttl) {}

void PortMapper::merge_recent(Recent& recent, std::shared_mutex& mutex, const Owners& fresh,
                              std::chrono::steady_clock::time_point now) {
    std::unique_lock lock(mutex);
    for (const auto& [port, owner] : fresh) recent.insert_or_assign(port, std::make_pair(owner, now));
    std::erase_if(recent, [&](const auto& kv) { return age(now, kv.second.second) >= recent_ttl_; });
}

void PortMapper::refresh() {
    std::unordered_map<std::uint32_t, const platform::ProcessDetails*> by_pid;
    std::vector<platform::ProcessDetails> processes;
    if (!process_events_ && processes_) {
        processes = processes_->list();
        for (const auto& p : processes) by_pid.emplace(p.pid, &p);
    }

    auto rows = sockets_ ? sockets_->read() : core::Result<std::vector<platform::SocketEntry>>(core::fail("no socket table"));
    if (!rows) {
        CVT_DEBUG(kTarget, "socket_table échec: {}", rows.error().message());
        return;
    }
    const auto now = clock_();

    Owners tcp, udp;
    std::vector<std::uint16_t> listening;
    // Names already found in this refresh: one socket-owner lookup per pid, not per socket.
    std::unordered_map<std::uint32_t, PortOwner> owners_by_pid;
    for (const auto& row : *rows) {
        if (row.pids.empty()) continue;
        const std::uint32_t pid = row.pids.front();
        auto found = owners_by_pid.find(pid);
        if (found == owners_by_pid.end()) {
            PortOwner owner{fmt::format("pid:{}", pid), "", pid};
            if (process_events_) {
                if (auto record = process_events_(pid)) {
                    owner.name = record->name;
                    owner.exe_path = record->exe_path;
                }
            } else if (auto it = by_pid.find(pid); it != by_pid.end()) {
                owner.name = it->second->name;
                owner.exe_path = it->second->exe_path;
            }
            found = owners_by_pid.emplace(pid, std::move(owner)).first;
        }
        // A later row for the same port wins, so IPv6 rows win over IPv4 rows.
        (row.protocol == platform::SocketProtocol::Tcp ? tcp : udp).insert_or_assign(row.local_port, found->second);
        if (row.protocol == platform::SocketProtocol::Tcp && row.state == platform::kTcpStateListen)
            listening.push_back(row.local_port);
    }
    std::sort(listening.begin(), listening.end());
    listening.erase(std::unique(listening.begin(), listening.end()), listening.end());

    merge_recent(tcp_recent_, tcp_recent_mutex_, tcp, now);
    merge_recent(udp_recent_, udp_recent_mutex_, udp, now);
    {
        std::unique_lock lock(tcp_mutex_);
        tcp_owners_ = std::move(tcp);
        listening_ = std::move(listening);
    }
    {
        std::unique_lock lock(udp_mutex_);
        udp_owners_ = std::move(udp);
    }
    last_refresh_.store(now.time_since_epoch().count(), std::memory_order_release);
}

bool PortMapper::refresh_due() const {
    const auto last = last_refresh();
    return !last || age(clock_(), *last) >= refresh_interval_;
}

std::optional<std::chrono::steady_clock::time_point> PortMapper::last_refresh() const {
    const auto ticks = last_refresh_.load(std::memory_order_acquire);
    if (ticks == kNever) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

std::optional<PortOwner> PortMapper::lookup(const Owners& live, std::shared_mutex& live_mutex,
                                            const Recent& recent, std::shared_mutex& recent_mutex,
                                            std::uint16_t first, std::uint16_t second) const {
    {
        std::shared_lock lock(live_mutex);
        if (auto it = live.find(first); it != live.end()) return it->second;
        if (auto it = live.find(second); it != live.end()) return it->second;
    }
    const auto now = clock_();
    std::shared_lock lock(recent_mutex);
    for (std::uint16_t port : {first, second}) {
        if (auto it = recent.find(port); it != recent.end() && age(now, it->second.second) < recent_ttl_)
            return it->second.first;
    }
    return std::nullopt;
}

std::optional<PortOwner> PortMapper::lookup_tcp_port(std::uint16_t first, std::uint16_t second) const {
    return lookup(tcp_owners_, tcp_mutex_, tcp_recent_, tcp_recent_mutex_, first, second);
}

std::optional<PortOwner> PortMapper::lookup_udp_port(std::uint16_t first, std::uint16_t second) const {
    return lookup(udp_owners_, udp_mutex_, udp_recent_, udp_recent_mutex_, first, second);
}

bool PortMapper::refresh_on_miss() {
    auto sizes = [this] {
        std::shared_lock t(tcp_mutex_);
        std::shared_lock u(udp_mutex_);
        return std::make_pair(tcp_owners_.size(), udp_owners_.size());
    };
    const auto before = sizes();
    refresh();
    const auto after = sizes();
    return after.first > before.first || after.second > before.second;
}

ProcessIdentity PortMapper::resolve(bool tcp, std::uint16_t src_port, std::uint16_t dst_port,
                                    const ProcessCache& cache) {
    auto find = [&] { return tcp ? lookup_tcp_port(src_port, dst_port) : lookup_udp_port(src_port, dst_port); };
    auto owner = find();
    if (!owner && refresh_on_miss()) owner = find();
    if (!owner) return ProcessIdentity{};
    // The copies made by the lookups are moved on, not copied again.
    ProcessIdentity id{std::move(owner->name), std::move(owner->exe_path), owner->pid, {}};
    if (auto info = cache.get(id.pid)) {
        id.command_line = std::move(info->command_line);
    } else if (process_events_) {
        if (auto record = process_events_(id.pid)) id.command_line = std::move(record->command_line);
    }
    return id;
}

ProcessIdentity PortMapper::resolve_tcp_process(std::uint16_t src_port, std::uint16_t dst_port,
                                                const ProcessCache& cache) {
    return resolve(true, src_port, dst_port, cache);
}

ProcessIdentity PortMapper::resolve_udp_process(std::uint16_t src_port, std::uint16_t dst_port,
                                                const ProcessCache& cache) {
    return resolve(false, src_port, dst_port, cache);
}

std::vector<std::uint16_t> PortMapper::listening_tcp_ports() const {
    std::shared_lock lock(tcp_mutex_);
    return listening_;
}

}  // namespace corvantide::capture
