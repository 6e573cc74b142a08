#include "capture/port_mapper.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/hash_mix.hpp"
#include "core/log.hpp"
#include "core/text_case.hpp"
#include "platform/coarse_clock.hpp"
#include "platform/process_name.hpp"

namespace corvantide::capture {

namespace {

constexpr std::string_view kTarget = "corvantide_agent::capture::port_mapper";

std::chrono::steady_clock::duration age(std::chrono::steady_clock::time_point now,
                                        std::chrono::steady_clock::time_point then) {
    return then > now ? std::chrono::steady_clock::duration::zero() : now - then;
}

// How far a collector's reading of the records reaches back before the one before it.
constexpr std::chrono::seconds kRecordOverlap{1};

const ProcessIdentity& unknown_identity() {
    static const ProcessIdentity unknown;
    return unknown;
}

// An IPv4-mapped IPv6 address (a dual-stack socket's IPv4 peer) as the IPv4 address it stands for.
platform::IpAddress plain(const platform::IpAddress& address) {
    if (address.is_v4()) return address;
    const auto& b = address.bytes;
    for (int i = 0; i < 10; ++i) {
        if (b[i] != 0) return address;
    }
    if (b[10] != 0xff || b[11] != 0xff) return address;
    return platform::IpAddress::v4({b[12], b[13], b[14], b[15]});
}

}  // namespace

std::size_t PortMapper::ConnectionHash::operator()(const ConnectionKey& key) const noexcept {
    std::uint64_t h = (std::uint64_t{key.local_port} << 16 | key.remote_port) ^
                      (static_cast<std::uint64_t>(key.remote.family) << 40);
    for (std::size_t i = 0; i < key.remote.bytes.size(); i += 8) {
        std::uint64_t word = 0;
        for (std::size_t j = 0; j < 8; ++j) word = word << 8 | key.remote.bytes[i + j];
        h = core::mix_bits(h ^ word);
    }
    return static_cast<std::size_t>(h);
}

PortMapper::PortMapper(std::shared_ptr<platform::SocketTable> sockets, ProcessEventLookup process_events,
                       std::shared_ptr<platform::ProcessList> processes, core::SteadyNow clock,
                       std::chrono::steady_clock::duration refresh_interval,
                       std::chrono::steady_clock::duration recent_ttl)
    : sources_{std::move(sockets), std::move(process_events), std::move(processes), {}, {}},
      // The cadence and the recent owners' minute need no finer clock, and the cadence is read
      // for every frame.
      clock_(clock ? std::move(clock) : core::SteadyNow([] { return platform::coarse_steady_now(); })),
      refresh_interval_(refresh_interval),
      recent_ttl_(recent_ttl) {
    owners_.entries.emplace_back();  // slot 0 stands for no owner
}

PortMapper::Slot PortMapper::intern(std::uint32_t pid, PortOwner owner, std::optional<std::string> monitor_command_line,
                                    bool named) {
    auto [it, inserted] = owners_.by_pid.try_emplace(pid, 0);
    if (!inserted) {
        OwnerEntry& entry = owners_.entries[it->second];
        // A pid that nothing can name any more (its process is gone) keeps the name it had.
        if (entry.owner == owner || (!named && entry.named)) {
            // The same owner as before keeps its identity; only a new command line from the
            // monitor makes it read the command line again.
            if (entry.monitor_command_line != monitor_command_line) {
                entry.monitor_command_line = std::move(monitor_command_line);
                entry.cache_generation = 0;
            }
            entry.seen = refresh_count_;
            return it->second;
        }
    }
    Slot slot;
    if (!owners_.free.empty()) {
        slot = owners_.free.back();
        owners_.free.pop_back();
    } else {
        slot = static_cast<Slot>(owners_.entries.size());
        owners_.entries.emplace_back();
    }
    OwnerEntry& entry = owners_.entries[slot];
    entry.identity.name = owner.name;
    entry.identity.exe_path = owner.exe_path;
    entry.identity.pid = pid;
    entry.identity.command_line.clear();
    entry.owner = std::move(owner);
    entry.named = named;
    entry.monitor_command_line = std::move(monitor_command_line);
    entry.cache_generation = 0;
    entry.seen = refresh_count_;
    entry.marked = 0;
    entry.in_use = true;
    it->second = slot;
    return slot;
}

void PortMapper::rebuild(ProtocolIndex& index, const std::vector<RowRef>& rows,
                         std::chrono::steady_clock::time_point now, std::uint64_t ends_holds) {
    // The words of every port held so far are cleared, and the bits of what is held afterwards set
    // again: a refresh touches the ports it lists, not all 65536.
    const auto clear_word = [&](std::uint16_t port) { index.held[port >> 6] = 0; };
    for (std::uint16_t port : index.live_ports) clear_word(port);
    for (std::uint16_t port : index.recent_ports) clear_word(port);
    for (const auto& [key, recent] : index.recent_connections) clear_word(key.local_port);
    for (const auto& [port, hold] : index.holds) clear_word(port);
    // The tables were read after the events of these holds: what they list now stands instead.
    std::erase_if(index.holds, [&](const auto& kv) {
        if (kv.second.until > ends_holds) return false;
        index.held_by_event[kv.first] = 0;
        if (kv.second.name != Hold::Name::Known) --awaiting_.count;
        return true;
    });
    for (std::uint16_t port : index.live_ports) index.live[port] = 0;
    index.live_ports.clear();
    const Rep at = now.time_since_epoch().count();
    // A later row for the same port wins, so IPv6 rows win over IPv4 rows.
    for (const RowRef& row : rows) {
        if (!row.recorded) {
            if (index.live[row.port] == 0) index.live_ports.push_back(row.port);
            index.live[row.port] = row.slot;
        }
        if (row.connected) {
            index.recent_connections[ConnectionKey{row.remote, row.port, row.remote_port}] = {at, row.slot};
        } else {
            RecentEntry& recent = index.recent[row.port];
            if (recent.owner == 0) index.recent_ports.push_back(row.port);
            recent = {at, row.slot};
        }
    }

    const auto expired = [&](const RecentEntry& recent) {
        const std::chrono::steady_clock::time_point then{std::chrono::steady_clock::duration(recent.at)};
        return age(now, then) >= recent_ttl_;
    };
    for (std::size_t i = 0; i < index.recent_ports.size();) {
        RecentEntry& recent = index.recent[index.recent_ports[i]];
        if (expired(recent)) {
            recent.owner = 0;
            index.recent_ports[i] = index.recent_ports.back();
            index.recent_ports.pop_back();
        } else {
            ++i;
        }
    }
    std::erase_if(index.recent_connections, [&](const auto& kv) { return expired(kv.second); });

    const auto hold = [&](std::uint16_t port) { index.held[port >> 6] |= std::uint64_t{1} << (port & 63); };
    for (std::uint16_t port : index.live_ports) hold(port);
    for (std::uint16_t port : index.recent_ports) hold(port);
    for (const auto& [key, recent] : index.recent_connections) hold(key.local_port);
    for (const auto& [port, h] : index.holds) hold(port);
}

bool PortMapper::hold_taken(bool tcp, std::uint16_t port, std::uint32_t pid, std::uint64_t until) {
    ProtocolIndex& index = tcp ? tcp_ : udp_;
    known_.valid = false;
    // Never named at once from what the map already holds for the pid, not even what the latest
    // refresh found: a launcher that execs the program (`ip netns exec`, a shell, `env`) keeps its
    // pid, and every connection the program makes would be stored under the launcher's name. The
    // pid is named again as it is now, without reading the tables.
    auto [it, inserted] = index.holds.try_emplace(port);
    Hold& hold = it->second;
    if (inserted || hold.name == Hold::Name::Known) ++awaiting_.count;
    hold.until = std::max(hold.until, until);
    hold.pid = pid;
    hold.name = Hold::Name::Awaited;
    awaiting_.where.push_back({tcp, port});
    index.held_by_event[port] = 0;
    index.held[port >> 6] |= std::uint64_t{1} << (port & 63);
    return false;
}

void PortMapper::hold_given_back(bool tcp, std::uint16_t port, std::uint64_t until) {
    ProtocolIndex& index = tcp ? tcp_ : udp_;
    // A hold already ended: the tables listed the socket, and the next refresh tells it gone.
    if (const auto it = index.holds.find(port); it != index.holds.end())
        it->second.until = std::max(it->second.until, until);
}

const PortMapper::Hold* PortMapper::hold_of(const ProtocolIndex& index, const PacketEnds& ends) const {
    // The port that names the packet decides, as in find(): the source port first.
    for (const std::uint16_t port : {ends.src_port, ends.dst_port}) {
        if (const auto it = index.holds.find(port); it != index.holds.end()) return &it->second;
        if (index.live[port] != 0) return nullptr;
    }
    return nullptr;
}

bool PortMapper::awaits_name(bool tcp, const PacketEnds& ends) const {
    if (awaiting_.count == 0) return false;
    const Hold* hold = hold_of(tcp ? tcp_ : udp_, ends);
    return hold != nullptr && hold->name != Hold::Name::Known;
}

bool PortMapper::name_refused(bool tcp, const PacketEnds& ends) const {
    if (awaiting_.count == 0) return false;
    const Hold* hold = hold_of(tcp ? tcp_ : udp_, ends);
    return hold != nullptr && hold->name == Hold::Name::Refused;
}

void PortMapper::answer_holds(const std::unordered_map<std::uint32_t, bool>& asked, bool refuse_unnamed) {
    std::size_t kept = 0;
    for (const auto& [tcp, port] : awaiting_.where) {
        ProtocolIndex& index = tcp ? tcp_ : udp_;
        const auto it = index.holds.find(port);
        // Ended by a refresh, or named through a later taking of the port.
        if (it == index.holds.end() || it->second.name == Hold::Name::Known) continue;
        Hold& hold = it->second;
        const auto answer = asked.find(hold.pid);
        if (answer != asked.end() && answer->second) {
            hold.name = Hold::Name::Known;
            index.held_by_event[port] = owners_.by_pid.at(hold.pid);
            --awaiting_.count;
            continue;
        }
        if (answer != asked.end() && refuse_unnamed) hold.name = Hold::Name::Refused;
        awaiting_.where[kept++] = {tcp, port};
    }
    awaiting_.where.resize(kept);
    known_.valid = false;
}

void PortMapper::release_unreferenced() {
    for (const ProtocolIndex* index : {&tcp_, &udp_}) {
        for (const auto& [port, hold] : index->holds)
            owners_.entries[index->held_by_event[port]].marked = refresh_count_;
        for (std::uint16_t port : index->live_ports) owners_.entries[index->live[port]].marked = refresh_count_;
        for (std::uint16_t port : index->recent_ports)
            owners_.entries[index->recent[port].owner].marked = refresh_count_;
        for (const auto& [key, recent] : index->recent_connections)
            owners_.entries[recent.owner].marked = refresh_count_;
    }
    for (std::size_t slot = 1; slot < owners_.entries.size(); ++slot) {
        OwnerEntry& entry = owners_.entries[slot];
        if (!entry.in_use) continue;
        if (entry.marked != refresh_count_) {
            entry.in_use = false;
            if (auto it = owners_.by_pid.find(entry.owner.pid); it != owners_.by_pid.end() && it->second == slot)
                owners_.by_pid.erase(it);
            owners_.free.push_back(static_cast<Slot>(slot));
        } else if (entry.seen != refresh_count_ && sources_.process_events) {
            // Known only from the recent map: its command line is still the monitor's current one.
            auto record = sources_.process_events(entry.owner.pid);
            std::optional<std::string> command_line;
            if (record) command_line = std::move(record->command_line);
            if (entry.monitor_command_line != command_line) {
                entry.monitor_command_line = std::move(command_line);
                entry.cache_generation = 0;
            }
        }
    }
}

namespace {

// A process the monitor has not met yet, as the process table shows it: its one name and its
// executable's path. None when it is gone, or when its pid passed to another process while it was
// read.
std::optional<PortOwner> name_from_table(platform::ProcessTable& table, std::uint32_t pid) {
    const auto stat = table.stat(pid);
    if (!stat) return std::nullopt;
    const auto exe = table.exe(pid);
    const auto again = table.stat(pid);
    if (!again || again->start_ticks != stat->start_ticks) return std::nullopt;
    const std::string_view exe_bytes = exe ? std::string_view(*exe) : std::string_view();
    PortOwner owner{platform::process_name(again->comm, exe_bytes), core::utf8_lossy(exe_bytes), pid};
    if (owner.name.empty()) return std::nullopt;
    return owner;
}

// A row's peer, or none for a listening or unconnected socket.
bool connected_row(const platform::SocketEntry& row) {
    if (row.protocol == platform::SocketProtocol::Tcp && row.state == platform::kTcpStateListen) return false;
    return row.remote_port != 0;
}

// A row's peer, or none for a listening or unconnected socket, as the port map keeps it.
void set_peer(PortMapper::Snapshot::Row& out, const platform::IpAddress& remote, std::uint16_t remote_port) {
    out.connected = true;
    out.remote = plain(remote);
    out.remote_port = remote_port;
}

// One snapshot as it is read: the sources, what was read from them, and the owners named so far.
class SnapshotReader {
public:
    explicit SnapshotReader(const PortMapper::Sources& sources) : sources_(sources) {}

    // The socket tables, then the records made within `recorded_within`, and the owner of every
    // row that has one.
    PortMapper::Snapshot read(std::chrono::steady_clock::duration recorded_within) {
        list_processes();
        auto rows = sources_.sockets ? sources_.sockets->read()
                                     : core::Result<std::vector<platform::SocketEntry>>(core::fail("no socket table"));
        if (!rows) {
            snap_.error = rows.error().message();
            return std::move(snap_);
        }
        // Read after the tables, so that a socket gone from them was recorded by then.
        read_records(recorded_within);
        records_read_ = true;
        snap_.read = true;
        snap_.rows.reserve(rows->size() + recorded_.size());
        add_table_rows(*rows);
        add_recorded_rows(*rows);
        return std::move(snap_);
    }

    // Names for these pids alone, one owner each; neither the tables nor the records are read.
    PortMapper::Snapshot name(const std::vector<std::uint32_t>& pids) {
        list_processes();
        snap_.read = true;
        for (const std::uint32_t pid : pids) {
            if (pid != 0) name_owner(pid);
        }
        snap_.names_only = true;
        return std::move(snap_);
    }

private:
    // Without the monitor, names come from the process list, read once per snapshot.
    void list_processes() {
        if (sources_.process_events || !sources_.processes) return;
        listed_ = sources_.processes->list();
        for (const auto& p : listed_) by_pid_.emplace(p.pid, &p);
    }

    void read_records(std::chrono::steady_clock::duration recorded_within) {
        if (!sources_.connect_owners) return;
        if (auto read = sources_.connect_owners->read(recorded_within))
            recorded_ = std::move(*read);
        else
            CVT_DEBUG(kTarget, "connect_owners échec: {}", read.error().message());
        // The newest record of each pid names a process that the monitor has not seen (it may be gone).
        for (const auto& r : recorded_) recorded_pid_[r.pid] = &r;
    }

    const platform::ConnectOwnerRecord* record_of(std::uint32_t pid) const {
        const auto it = recorded_pid_.find(pid);
        return it == recorded_pid_.end() ? nullptr : it->second;
    }

    // The monitor's record of the pid, when it still describes the process. The record may show it
    // before an exec (a shell started through another program): the name recorded at connect time
    // is the process as it connected, and a process now running another executable is named from
    // the table instead. A bind's record has only the short name, which may be cut: it cannot tell
    // processes apart. A process already gone has no executable left to compare: a naming alone,
    // which reads no records, then leaves it to the refresh that reads them (a shell started through
    // `ip netns exec` and gone at once was stored as "ip" when the monitor's scan had fallen between
    // the fork and the exec).
    bool from_monitor(std::uint32_t pid, PortMapper::Snapshot::Owner& found) const {
        auto record = sources_.process_events(pid);
        if (!record) return false;
        const platform::ConnectOwnerRecord* recorded = record_of(pid);
        if (recorded != nullptr && !recorded->name.empty() && recorded->event != platform::OwnerEvent::Bind &&
            recorded->name != record->name)
            return false;
        if (sources_.table && !record->exe_path.empty()) {
            const auto exe = sources_.table->exe(pid);
            if (exe && core::utf8_lossy(*exe) != record->exe_path) return false;
            if (!exe && !records_read_ && sources_.connect_owners) return false;
        }
        found.owner.name = std::move(record->name);
        found.owner.exe_path = std::move(record->exe_path);
        found.monitor_command_line = std::move(record->command_line);
        return true;
    }

    bool from_list(std::uint32_t pid, PortMapper::Snapshot::Owner& found) const {
        const auto p = by_pid_.find(pid);
        if (p == by_pid_.end()) return false;
        found.owner.name = p->second->name;
        found.owner.exe_path = p->second->exe_path;
        return true;
    }

    // A process on its way out has no executable left to read, so a short name of full length may
    // be the kernel's cut: the name recorded as it connected is the whole one. A naming alone reads
    // no records, so where there are some it leaves such a process unnamed, for the refresh that
    // reads them.
    bool from_table(std::uint32_t pid, PortMapper::Snapshot::Owner& found) const {
        if (!sources_.table) return false;
        auto named = name_from_table(*sources_.table, pid);
        if (!named) return false;
        if (named->exe_path.empty() && named->name.size() == platform::kShortNameLength) {
            const platform::ConnectOwnerRecord* recorded = record_of(pid);
            const bool whole_name_elsewhere = records_read_ ? recorded != nullptr && !recorded->name.empty()
                                                            : sources_.connect_owners != nullptr;
            if (whole_name_elsewhere) return false;
        }
        found.owner = std::move(*named);
        return true;
    }

    // A process gone before anything else could name it keeps the name it had as it connected.
    bool from_record(std::uint32_t pid, PortMapper::Snapshot::Owner& found) const {
        const platform::ConnectOwnerRecord* recorded = record_of(pid);
        if (recorded == nullptr || recorded->name.empty()) return false;
        found.owner.name = recorded->name;
        found.owner.exe_path = recorded->exe_path;
        return true;
    }

    // One owner lookup per pid and snapshot, not per socket.
    void name_owner(std::uint32_t pid) {
        if (!owner_of_.try_emplace(pid, snap_.owners.size()).second) return;
        PortMapper::Snapshot::Owner found{PortOwner{{}, "", pid}, std::nullopt, true};
        const bool known = (sources_.process_events ? from_monitor(pid, found) : from_list(pid, found)) ||
                           from_table(pid, found) || from_record(pid, found);
        if (!known) found.owner.name = fmt::format("pid:{}", pid);
        found.named = known;
        snap_.owners.push_back(std::move(found));
    }

    void add_table_rows(const std::vector<platform::SocketEntry>& rows) {
        for (const auto& row : rows) {
            if (row.pids.empty()) continue;
            const std::uint32_t pid = row.pids.front();
            name_owner(pid);
            const bool tcp = row.protocol == platform::SocketProtocol::Tcp;
            PortMapper::Snapshot::Row out;
            out.port = row.local_port;
            out.tcp = tcp;
            out.listening = tcp && row.state == platform::kTcpStateListen;
            out.pid = pid;
            if (connected_row(row)) set_peer(out, row.remote_address, row.remote_port);
            snap_.rows.push_back(out);
        }
    }

    // A record of a socket the tables list, held by the recorded pid among others (a shell that
    // passed it on), names that socket: the process that connected. Any other record is only
    // remembered, since its socket may be gone and its port reused by another process.
    void add_recorded_rows(const std::vector<platform::SocketEntry>& rows) {
        if (recorded_.empty()) return;
        // By protocol and local port, so a full record map (65,536) costs one lookup each, not a
        // walk of the tables.
        const auto port_key = [](platform::SocketProtocol protocol, std::uint16_t port) {
            return (std::uint32_t{protocol == platform::SocketProtocol::Tcp} << 16) | port;
        };
        std::unordered_multimap<std::uint32_t, const platform::SocketEntry*> listed_at;
        listed_at.reserve(rows.size());
        for (const auto& row : rows) listed_at.emplace(port_key(row.protocol, row.local_port), &row);
        const auto names_listed_socket = [&](const platform::ConnectOwnerRecord& r) {
            const auto [first, last] = listed_at.equal_range(port_key(r.protocol, r.local_port));
            for (auto it = first; it != last; ++it) {
                const platform::SocketEntry& row = *it->second;
                if (std::find(row.pids.begin(), row.pids.end(), r.pid) == row.pids.end()) continue;
                if (!connected_row(row) || r.remote_port == 0) return true;
                if (row.remote_port == r.remote_port && plain(row.remote_address) == plain(r.remote_address))
                    return true;
            }
            return false;
        };
        for (const auto& r : recorded_) {
            if (r.pid == 0 || r.local_port == 0) continue;
            name_owner(r.pid);
            PortMapper::Snapshot::Row out;
            out.port = r.local_port;
            out.tcp = r.protocol == platform::SocketProtocol::Tcp;
            out.pid = r.pid;
            out.recorded = !names_listed_socket(r);
            if (r.remote_port != 0) set_peer(out, r.remote_address, r.remote_port);
            snap_.rows.push_back(out);
        }
    }

    const PortMapper::Sources& sources_;
    // False for a naming alone, which reads no records.
    bool records_read_ = false;
    PortMapper::Snapshot snap_;
    std::vector<platform::ProcessDetails> listed_;
    std::unordered_map<std::uint32_t, const platform::ProcessDetails*> by_pid_;
    std::vector<platform::ConnectOwnerRecord> recorded_;
    std::unordered_map<std::uint32_t, const platform::ConnectOwnerRecord*> recorded_pid_;
    std::unordered_map<std::uint32_t, std::size_t> owner_of_;
};

}  // namespace

PortMapper::Snapshot PortMapper::collect() const { return SnapshotReader(sources_).read(recent_ttl_); }

PortMapper::Collector PortMapper::collector() const {
    // After its first reading, each asks only for the records made since the one before (and a
    // second more): the older ones were applied then and stay in the recent owners for their
    // minute, so a refresh costs what the last seconds recorded, not the whole minute's records.
    return [sources = sources_, within = recent_ttl_, clock = clock_,
            last = std::optional<std::chrono::steady_clock::time_point>()]() mutable {
        const auto now = clock();
        auto window = within;
        if (last) window = std::min(within, age(now, *last) + kRecordOverlap);
        auto snap = SnapshotReader(sources).read(window);
        if (snap.read) last = now;
        return snap;
    };
}

PortMapper::Namer PortMapper::namer() const {
    return [sources = sources_](const std::vector<std::uint32_t>& pids) { return SnapshotReader(sources).name(pids); };
}

void PortMapper::refresh() { apply(collect()); }

void PortMapper::apply(Snapshot snapshot, std::uint64_t ends_holds) {
    if (!snapshot.read) {
        CVT_DEBUG(kTarget, "socket_table échec: {}", snapshot.error);
        return;
    }
    known_.valid = false;
    std::unordered_map<std::uint32_t, bool> named;
    if (snapshot.names_only) {
        for (auto& found : snapshot.owners) {
            const std::uint32_t pid = found.owner.pid;
            named[pid] = found.named;
            (void)intern(pid, std::move(found.owner), std::move(found.monitor_command_line), found.named);
        }
        answer_holds(named, true);
        return;
    }
    const auto now = snapshot.read_at ? *snapshot.read_at : clock_();
    ++refresh_count_;

    for (auto& found : snapshot.owners) {
        const std::uint32_t pid = found.owner.pid;
        if (awaiting_.count != 0) named[pid] = found.named;
        (void)intern(pid, std::move(found.owner), std::move(found.monitor_command_line), found.named);
    }
    rows_.tcp.clear();
    rows_.udp.clear();
    std::vector<std::uint16_t> listening;
    for (const auto& row : snapshot.rows) {
        const Slot slot = owners_.by_pid.at(row.pid);
        (row.tcp ? rows_.tcp : rows_.udp)
            .push_back(RowRef{row.port, slot, row.connected, row.recorded, row.remote, row.remote_port});
        if (row.listening) listening.push_back(row.port);
    }
    std::sort(listening.begin(), listening.end());
    listening.erase(std::unique(listening.begin(), listening.end()), listening.end());

    rebuild(tcp_, rows_.tcp, now, ends_holds);
    rebuild(udp_, rows_.udp, now, ends_holds);
    if (awaiting_.count != 0)
        answer_holds(named, false);
    else
        awaiting_.where.clear();
    release_unreferenced();
    if (listening != listening_.ports) {
        listening_.ports = std::move(listening);
        ++listening_.version;
    }
    last_refresh_ = now.time_since_epoch().count();
}

bool PortMapper::refresh_due(std::chrono::steady_clock::time_point now) const {
    const auto last = last_refresh();
    return !last || age(now, *last) >= refresh_interval_;
}

std::optional<std::chrono::steady_clock::time_point> PortMapper::last_refresh() const {
    if (last_refresh_ == kNever) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_refresh_));
}

namespace {
// Compared as two words, not through a call to memcmp: this runs for every packet.
bool same_bytes(const platform::IpAddress& a, const platform::IpAddress& b) noexcept {
    std::uint64_t x[2], y[2];
    std::memcpy(x, a.bytes.data(), sizeof x);
    std::memcpy(y, b.bytes.data(), sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

bool same_ends(const PacketEnds& a, const PacketEnds& b) noexcept {
    return a.src_port == b.src_port && a.dst_port == b.dst_port && a.addressed == b.addressed &&
           a.src_address.family == b.src_address.family && same_bytes(a.src_address, b.src_address) &&
           a.dst_address.family == b.dst_address.family && same_bytes(a.dst_address, b.dst_address);
}
}  // namespace

PortMapper::Slot PortMapper::remember(bool tcp, const PacketEnds& ends, Slot slot) const noexcept {
    known_ = Known{true, tcp, ends, as_at_, slot};
    return slot;
}

PortMapper::Slot PortMapper::find(const ProtocolIndex& index, const PacketEnds& ends) const {
    if (!index.may_hold(ends.src_port) && !index.may_hold(ends.dst_port)) return 0;
    // A port held through the kernel's events has the owner that took it since the tables were read.
    if (!index.holds.empty()) {
        if (const Slot slot = index.held_by_event[ends.src_port]) return slot;
        if (const Slot slot = index.live[ends.src_port]) return slot;
        if (const Slot slot = index.held_by_event[ends.dst_port]) return slot;
    } else if (const Slot slot = index.live[ends.src_port]) {
        return slot;
    }
    if (const Slot slot = index.live[ends.dst_port]) return slot;
    if (index.recent_ports.empty() && index.recent_connections.empty()) return 0;
    const auto now = as_at_ ? *as_at_ : clock_();
    const auto young = [&](const RecentEntry& recent) {
        const std::chrono::steady_clock::time_point then{std::chrono::steady_clock::duration(recent.at)};
        return recent.owner != 0 && age(now, then) < recent_ttl_;
    };
    // Each port as the local end, with the packet's other end as its peer.
    const struct {
        std::uint16_t port;
        const platform::IpAddress& peer;
        std::uint16_t peer_port;
    } sides[] = {{ends.src_port, ends.dst_address, ends.dst_port}, {ends.dst_port, ends.src_address, ends.src_port}};
    for (const auto& side : sides) {
        if (ends.addressed && !index.recent_connections.empty()) {
            const auto it = index.recent_connections.find(ConnectionKey{plain(side.peer), side.port, side.peer_port});
            if (it != index.recent_connections.end() && young(it->second)) return it->second.owner;
        }
        if (const RecentEntry& recent = index.recent[side.port]; young(recent)) return recent.owner;
    }
    return 0;
}

std::optional<PortOwner> PortMapper::lookup_tcp(const PacketEnds& ends) const {
    if (const Slot slot = find(tcp_, ends)) return owners_.entries[slot].owner;
    return std::nullopt;
}

std::optional<PortOwner> PortMapper::lookup_udp(const PacketEnds& ends) const {
    if (const Slot slot = find(udp_, ends)) return owners_.entries[slot].owner;
    return std::nullopt;
}

bool PortMapper::refresh_on_miss() {
    const auto tcp_before = tcp_.live_ports.size();
    const auto udp_before = udp_.live_ports.size();
    refresh();
    return tcp_.live_ports.size() > tcp_before || udp_.live_ports.size() > udp_before;
}

const ProcessIdentity& PortMapper::identity_of(Slot slot, const ProcessCache& cache) {
    OwnerEntry& entry = owners_.entries[slot];
    // Read before the cache itself, so that a change made meanwhile shows as a new generation
    // at the next call.
    const std::uint64_t generation = cache.generation();
    if (entry.cache_generation != generation) {
        if (auto info = cache.get(entry.owner.pid)) {
            entry.identity.command_line = std::move(info->command_line);
        } else if (entry.monitor_command_line) {
            entry.identity.command_line = *entry.monitor_command_line;
        } else {
            entry.identity.command_line.clear();
        }
        entry.cache_generation = generation;
    }
    return entry.identity;
}

const ProcessIdentity& PortMapper::resolve(ProtocolIndex& index, const PacketEnds& ends, const ProcessCache& cache) {
    const bool tcp = &index == &tcp_;
    Slot slot;
    if (known_.valid && known_.tcp == tcp && known_.as_at == as_at_ && same_ends(known_.ends, ends)) {
        slot = known_.slot;
    } else {
        slot = find(index, ends);
    }
    known_.valid = false;
    if (slot == 0 && !deferred_misses_ && refresh_on_miss()) slot = find(index, ends);
    if (slot == 0) return unknown_identity();
    return identity_of(slot, cache);
}

const ProcessIdentity& PortMapper::resolve_tcp_process(const PacketEnds& ends, const ProcessCache& cache) {
    return resolve(tcp_, ends, cache);
}

const ProcessIdentity& PortMapper::resolve_udp_process(const PacketEnds& ends, const ProcessCache& cache) {
    return resolve(udp_, ends, cache);
}

std::vector<std::uint16_t> PortMapper::listening_tcp_ports() const { return listening_.ports; }

}  // namespace corvantide::capture
