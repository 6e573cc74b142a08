#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/now.hpp"
#include "capture/process_cache.hpp"
#include "platform/connect_owners.hpp"
#include "platform/ip_address.hpp"
#include "platform/process_list.hpp"
#include "platform/process_table.hpp"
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

// A packet's two ends as owner resolution reads them, source first. Without addresses only the
// ports count: sockets remembered by their connection are then never matched.
struct PacketEnds {
    platform::IpAddress src_address;
    std::uint16_t src_port = 0;
    platform::IpAddress dst_address;
    std::uint16_t dst_port = 0;
    bool addressed = false;

    static PacketEnds ports(std::uint16_t src_port, std::uint16_t dst_port) {
        PacketEnds ends;
        ends.src_port = src_port;
        ends.dst_port = dst_port;
        return ends;
    }
    static PacketEnds of(const platform::IpAddress& src, std::uint16_t src_port, const platform::IpAddress& dst,
                         std::uint16_t dst_port) {
        return PacketEnds{src, src_port, dst, dst_port, true};
    }
};

// Local TCP and UDP ports to the processes that own them, rebuilt from the socket tables, with a
// memory of the owners seen during the last `recent_ttl` so that packets of sockets that have just
// closed can still be attributed. That memory keeps a connected socket under its connection (local
// port, remote address and port) and only a listening or unconnected one under its local port
// alone: a local port that another program takes within the minute, for another peer, must not
// be named after its former owner.
//
// Owners the process monitor has not met yet (it polls once a second, so every process younger
// than that) are named from the process table when one is given: its short name, else its
// executable's file name, and its executable's path.
//
// Used from the capture thread only (the loop that owns it and its owner gate through a
// `GatedPortMap`, the analysis they drive through a `PortOwnerLookup`), so the maps carry no
// locks: nothing else ever touches them, and a lookup happens for every packet.
class PortMapper {
public:
    static constexpr std::chrono::seconds kRefreshInterval{2};
    static constexpr std::chrono::seconds kRecentTtl{60};

    // Without `process_events`, names and paths come from `processes`, read at each refresh.
    PortMapper(std::shared_ptr<platform::SocketTable> sockets, ProcessEventLookup process_events,
               std::shared_ptr<platform::ProcessList> processes = {}, core::SteadyNow clock = {},
               std::chrono::steady_clock::duration refresh_interval = kRefreshInterval,
               std::chrono::steady_clock::duration recent_ttl = kRecentTtl);
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    // Where a snapshot reads from: the socket tables, the process monitor's records (else the
    // process list), the process table for owners the monitor does not hold yet, and the
    // connect-time records. Collectors and namers hold their own copy of these handles.
    struct Sources {
        std::shared_ptr<platform::SocketTable> sockets;
        ProcessEventLookup process_events;
        std::shared_ptr<platform::ProcessList> processes;
        std::shared_ptr<platform::ProcessTable> table;
        std::shared_ptr<platform::ConnectOwners> connect_owners;
    };

    // Where owners the monitor does not hold yet are named from; set before `collector()` is taken.
    void set_process_table(std::shared_ptr<platform::ProcessTable> table) { sources_.table = std::move(table); }

    // What one refresh read: the socket rows that have an owner and, once per pid, the owner's name,
    // path and the monitor's command line. Reading it touches the system (socket tables, and the
    // process list when there is no monitor) but none of the mapper's maps, so it can run on
    // another thread than the one that looks owners up.
    struct Snapshot {
        struct Row {
            std::uint16_t port = 0;
            bool tcp = true;
            bool listening = false;
            std::uint32_t pid = 0;
            // A connected socket's peer; remembered by its connection rather than its port.
            bool connected = false;
            // From a connect-time record, not the tables: the socket may be gone, so it is only
            // remembered (by its connection, else its port) and never holds the port as live.
            bool recorded = false;
            platform::IpAddress remote;
            std::uint16_t remote_port = 0;
        };
        struct Owner {
            PortOwner owner;
            std::optional<std::string> monitor_command_line;
            // False when neither the monitor nor the process table could name the pid ("pid:{}").
            bool named = true;
        };
        // When the tables were read, on the mapper's clock; none: when the snapshot is applied.
        std::optional<std::chrono::steady_clock::time_point> read_at;
        // Only names for the pids asked about (`rows` empty): no table was read, and the maps and
        // the last refresh stay as they are.
        bool names_only = false;
        // None when the socket tables could not be read (`error` says why).
        bool read = false;
        std::string error;
        std::vector<Row> rows;  // in the tables' order
        std::vector<Owner> owners;
    };
    using Collector = std::function<Snapshot()>;
    // Names the pids given, one owner each (unnamed: "pid:{}"), without reading the socket tables.
    using Namer = std::function<Snapshot(const std::vector<std::uint32_t>& pids)>;

    // Owners recorded as processes connected and sent, read with every refresh and taken before the
    // socket tables' for the same port, so a connection that closed before the refresh keeps its
    // owner. Set before `collector()` is taken.
    void set_connect_owners(std::shared_ptr<platform::ConnectOwners> owners) {
        sources_.connect_owners = std::move(owners);
    }
    const std::shared_ptr<platform::ConnectOwners>& connect_owners() const noexcept { return sources_.connect_owners; }

    // Reads a snapshot; safe to call from any one thread at a time, beside lookups on the mapper.
    Snapshot collect() const;
    // The same reading as a callable that holds its own handles on the sources.
    Collector collector() const;
    // The naming of pids alone, as a callable of the same kind.
    Namer namer() const;
    // Rebuilds the maps from a snapshot, as at its `read_at`. One that failed to read keeps the
    // maps and the last refresh. Holds whose refresh number is `ends_holds` or lower end with it
    // (the refresh read the tables after their events). A names-only snapshot only names owners,
    // and the holds that waited for them.
    void apply(Snapshot snapshot, std::uint64_t ends_holds = 0);

    // Ports as the kernel tells them taken and given back, held between two readings of the tables.
    // A port taken is held by the process that took it, from the next frame on, until the refresh
    // numbered `until` (the first to begin after the event) has been applied; a port given back
    // keeps its holder until then too, for the packets its socket still exchanges. The hold waits
    // for the pid to be named as it is at the event (the program may have replaced its launcher
    // since the map last named the pid): false, it never names the port at once.
    bool hold_taken(bool tcp, std::uint16_t port, std::uint32_t pid, std::uint64_t until);
    void hold_given_back(bool tcp, std::uint16_t port, std::uint64_t until);
    // Whether either port of the packet is held for a pid still to be named, and whether the
    // naming has already answered that it cannot tell (the process is gone: only a refresh, with
    // the connect-time records, can).
    bool awaits_name(bool tcp, const PacketEnds& ends) const;
    bool name_refused(bool tcp, const PacketEnds& ends) const;
    std::size_t holds_awaiting_names() const noexcept { return awaiting_.count; }

    // Rebuilds the maps from the socket tables at once (collect, then apply).
    void refresh();

    // With deferred misses a miss never refreshes here: whoever drives the mapper has the refresh
    // run elsewhere and holds the packet until it has been applied, so a miss is "unknown".
    void set_deferred_misses(bool deferred) noexcept { deferred_misses_ = deferred; }
    // Whether a lookup of this packet would find an owner now, live or recent. The answer is kept
    // for the resolve of the same packet that follows it, so the packet is looked up once.
    bool knows_tcp(const PacketEnds& ends) const { return remember(true, ends, find(tcp_, ends)) != 0; }
    bool knows_udp(const PacketEnds& ends) const { return remember(false, ends, find(udp_, ends)) != 0; }
    // True when no refresh has happened yet or the last one is `refresh_interval` old or older (a
    // last refresh later than now counts as just now).
    bool refresh_due() const { return refresh_due(clock_()); }
    bool refresh_due(std::chrono::steady_clock::time_point now) const;
    // The mapper's own clock, read now.
    std::chrono::steady_clock::time_point now() const { return clock_(); }
    // Lookups age the recent owners as at `at` (a frame's arrival, for one analysed after it
    // waited) instead of the clock; none: the clock again.
    void look_up_as_at(std::optional<std::chrono::steady_clock::time_point> at) noexcept { as_at_ = at; }
    std::optional<std::chrono::steady_clock::time_point> last_refresh() const;

    // The owner of the source port if either map knows it, else that of the destination port: the
    // live map first, then the recent owners younger than `recent_ttl` (for each port, its
    // connection with the other end first, then the port alone).
    std::optional<PortOwner> lookup_tcp(const PacketEnds& ends) const;
    std::optional<PortOwner> lookup_udp(const PacketEnds& ends) const;
    // The same for ports alone.
    std::optional<PortOwner> lookup_tcp_port(std::uint16_t first, std::uint16_t second) const {
        return lookup_tcp(PacketEnds::ports(first, second));
    }
    std::optional<PortOwner> lookup_udp_port(std::uint16_t first, std::uint16_t second) const {
        return lookup_udp(PacketEnds::ports(first, second));
    }

    // Refreshes unconditionally; true when either live map grew.
    bool refresh_on_miss();
    std::uint64_t refreshes_applied() const noexcept { return refresh_count_; }

    // The owner of the packet's local end (source port first, then destination port); on a miss
    // one forced refresh and, when it found new sockets, a second lookup. The command line comes
    // from the process cache, else from the process monitor's record as read by the latest refresh.
    //
    // The identity is kept by the mapper and built again only when a refresh changes the owner or
    // the cache changes, so a hit copies nothing. The reference stays readable as long as the mapper
    // lives, but its value is only the answer for this call until the next resolve or refresh call
    // on this mapper (either may rewrite or reuse it): copy what must outlive that. No owner: a
    // shared "unknown" identity.
    const ProcessIdentity& resolve_tcp_process(const PacketEnds& ends, const ProcessCache& cache);
    const ProcessIdentity& resolve_udp_process(const PacketEnds& ends, const ProcessCache& cache);
    // The same for ports alone.
    const ProcessIdentity& resolve_tcp_process(std::uint16_t src_port, std::uint16_t dst_port,
                                               const ProcessCache& cache) {
        return resolve_tcp_process(PacketEnds::ports(src_port, dst_port), cache);
    }
    const ProcessIdentity& resolve_udp_process(std::uint16_t src_port, std::uint16_t dst_port,
                                               const ProcessCache& cache) {
        return resolve_udp_process(PacketEnds::ports(src_port, dst_port), cache);
    }

    // TCP ports in the listening state at the last refresh, for the closed-port probe detector.
    std::vector<std::uint16_t> listening_tcp_ports() const;
    // Changes whenever a refresh finds another set of listening ports (and only then): a forced
    // refresh per packet must not make every packet copy the set.
    std::uint64_t listening_version() const noexcept { return listening_.version; }

    std::chrono::steady_clock::duration refresh_interval() const noexcept { return refresh_interval_; }
    std::chrono::steady_clock::duration recent_ttl() const noexcept { return recent_ttl_; }

private:
    using Rep = std::chrono::steady_clock::rep;
    static constexpr std::size_t kPorts = 65536;
    // Index into `owners_.entries`; 0 is no owner.
    using Slot = std::uint32_t;

    // One owner as a refresh found it, shared by every port it holds, with its identity built
    // once. Kept while a live or recent port refers to it.
    struct OwnerEntry {
        PortOwner owner;
        // Named by the monitor or the process table, not "pid:{}".
        bool named = false;
        ProcessIdentity identity;
        // The monitor's command line at the latest refresh, if it had a record.
        std::optional<std::string> monitor_command_line;
        // The cache generation the identity's command line was read at; 0 forces a reading.
        std::uint64_t cache_generation = 0;
        // The refresh that last looked this owner up, and the one that last found it referenced.
        std::uint64_t seen = 0;
        std::uint64_t marked = 0;
        bool in_use = false;
    };

    struct RecentEntry {
        Rep at = 0;
        Slot owner = 0;
    };

    // A port held through the kernel's events.
    struct Hold {
        std::uint64_t until = 0;
        std::uint32_t pid = 0;
        enum class Name : std::uint8_t { Known, Awaited, Refused } name = Name::Known;
    };

    // A connected socket as the recent owners keep it; IPv4-mapped IPv6 peers are kept as IPv4,
    // as the captured packets carry them.
    struct ConnectionKey {
        platform::IpAddress remote;
        std::uint16_t local_port = 0;
        std::uint16_t remote_port = 0;
        friend bool operator==(const ConnectionKey&, const ConnectionKey&) = default;
    };
    struct ConnectionHash {
        std::size_t operator()(const ConnectionKey& key) const noexcept;
    };

    // One socket row of a refresh, as the indexes take it.
    struct RowRef {
        std::uint16_t port = 0;
        Slot slot = 0;
        bool connected = false;
        bool recorded = false;
        platform::IpAddress remote;
        std::uint16_t remote_port = 0;
    };

    struct FreeDeleter {
        void operator()(void* p) const noexcept { std::free(p); }
    };
    // Zeroed by calloc, which can skip clearing memory fresh from the system, so the pages of
    // ports never used may stay untouched.
    template <class T>
    using PortArray = std::unique_ptr<T[], FreeDeleter>;
    template <class T>
    static PortArray<T> port_array() {
        void* p = std::calloc(kPorts, sizeof(T));
        if (!p) throw std::bad_alloc();
        return PortArray<T>(static_cast<T*>(p));
    }

    // Flat per-port indexes rather than hash maps: a lookup is one array read, and the lists of
    // ports set let a refresh touch only those, not all 65536.
    struct ProtocolIndex {
        PortArray<Slot> live = port_array<Slot>();
        // Listening and unconnected sockets, by local port.
        PortArray<RecentEntry> recent = port_array<RecentEntry>();
        std::vector<std::uint16_t> live_ports;
        std::vector<std::uint16_t> recent_ports;
        // Connected sockets, by connection.
        std::unordered_map<ConnectionKey, RecentEntry, ConnectionHash> recent_connections;
        // Ports held through the kernel's events since the tables were read, before `live`.
        PortArray<Slot> held_by_event = port_array<Slot>();
        std::unordered_map<std::uint16_t, Hold> holds;
        // A bit per local port that any of the three holds: a packet whose two ports have none
        // is a miss after two bit tests in 8 kB, not two reads in the quarter megabyte of `live`.
        std::unique_ptr<std::uint64_t[]> held = std::make_unique<std::uint64_t[]>(kPorts / 64);
        bool may_hold(std::uint16_t port) const noexcept { return ((held[port >> 6] >> (port & 63)) & 1) != 0; }
    };

    Slot find(const ProtocolIndex& index, const PacketEnds& ends) const;
    Slot remember(bool tcp, const PacketEnds& ends, Slot slot) const noexcept;
    const ProcessIdentity& resolve(ProtocolIndex& index, const PacketEnds& ends, const ProcessCache& cache);
    const ProcessIdentity& identity_of(Slot slot, const ProcessCache& cache);
    Slot intern(std::uint32_t pid, PortOwner owner, std::optional<std::string> monitor_command_line, bool named);
    void rebuild(ProtocolIndex& index, const std::vector<RowRef>& rows, std::chrono::steady_clock::time_point now,
                 std::uint64_t ends_holds);
    // Names the holds that waited for the pids named in `asked`; with `refuse_unnamed`, those it
    // asked about but could not name are refused.
    void answer_holds(const std::unordered_map<std::uint32_t, bool>& asked, bool refuse_unnamed);
    const Hold* hold_of(const ProtocolIndex& index, const PacketEnds& ends) const;
    void release_unreferenced();
    void mark(Slot slot);

    Sources sources_;
    core::SteadyNow clock_;
    const std::chrono::steady_clock::duration refresh_interval_;
    const std::chrono::steady_clock::duration recent_ttl_;

    ProtocolIndex tcp_, udp_;
    struct OwnerTable {
        // A deque, so that a handed-out identity never moves when the table grows.
        std::deque<OwnerEntry> entries;
        std::vector<Slot> free;
        // The newest entry of each pid, so an owner that a refresh finds unchanged keeps its entry.
        std::unordered_map<std::uint32_t, Slot> by_pid;
    } owners_;
    std::uint64_t refresh_count_ = 0;
    // Holds whose name is awaited or refused, and where to find them (some may have ended since).
    struct AwaitedNames {
        std::size_t count = 0;
        std::vector<std::pair<bool, std::uint16_t>> where;
    } awaiting_;
    bool deferred_misses_ = false;
    std::optional<std::chrono::steady_clock::time_point> as_at_;
    // The last `knows_*` answer: valid until a lookup of other ends, a refresh or another `as_at_`.
    struct Known {
        bool valid = false;
        bool tcp = true;
        PacketEnds ends;
        std::optional<std::chrono::steady_clock::time_point> as_at;
        Slot slot = 0;
    };
    mutable Known known_;
    // Reused by every refresh, so that refreshing on each miss allocates nothing when tables are small.
    struct {
        std::vector<RowRef> tcp, udp;
    } rows_;

    // The last refresh's time since the clock's epoch; kNever before the first.
    static constexpr Rep kNever = std::numeric_limits<Rep>::min();
    Rep last_refresh_ = kNever;
    // TCP ports listening at the last refresh, and a number that changes when they do.
    struct {
        std::vector<std::uint16_t> ports;
        std::uint64_t version = 0;
    } listening_;
};

// What the per-packet analysis reads of a port map: the owner of each packet's local end and the
// TCP ports listening at the last refresh. A view the size of a pointer whose calls go straight
// to the map, which must outlive it; taken from the map implicitly, as a string view from a string.
class PortOwnerLookup {
public:
    PortOwnerLookup(PortMapper& map) noexcept : map_(&map) {}  // NOLINT: a view of the map

    const ProcessIdentity& resolve_tcp_process(const PacketEnds& ends, const ProcessCache& cache) const {
        return map_->resolve_tcp_process(ends, cache);
    }
    const ProcessIdentity& resolve_udp_process(const PacketEnds& ends, const ProcessCache& cache) const {
        return map_->resolve_udp_process(ends, cache);
    }
    std::optional<std::chrono::steady_clock::time_point> last_refresh() const { return map_->last_refresh(); }
    std::vector<std::uint16_t> listening_tcp_ports() const { return map_->listening_tcp_ports(); }
    std::uint64_t listening_version() const noexcept { return map_->listening_version(); }

private:
    PortMapper* map_;
};

// What the capture loop and its owner gate drive of a port map: the readings their refresher
// makes, whether a frame's owner is known now, the holds the kernel's port events make, the
// refresh cadence, and the applying of refreshes read elsewhere. A view like the one above.
class GatedPortMap {
public:
    GatedPortMap(PortMapper& map) noexcept : map_(&map) {}  // NOLINT: a view of the map

    PortMapper::Collector collector() const { return map_->collector(); }
    PortMapper::Namer namer() const { return map_->namer(); }
    const std::shared_ptr<platform::ConnectOwners>& connect_owners() const noexcept { return map_->connect_owners(); }
    void set_deferred_misses(bool deferred) const noexcept { map_->set_deferred_misses(deferred); }

    bool knows_tcp(const PacketEnds& ends) const { return map_->knows_tcp(ends); }
    bool knows_udp(const PacketEnds& ends) const { return map_->knows_udp(ends); }
    void look_up_as_at(std::optional<std::chrono::steady_clock::time_point> at) const noexcept {
        map_->look_up_as_at(at);
    }

    bool hold_taken(bool tcp, std::uint16_t port, std::uint32_t pid, std::uint64_t until) const {
        return map_->hold_taken(tcp, port, pid, until);
    }
    void hold_given_back(bool tcp, std::uint16_t port, std::uint64_t until) const {
        map_->hold_given_back(tcp, port, until);
    }
    bool awaits_name(bool tcp, const PacketEnds& ends) const { return map_->awaits_name(tcp, ends); }
    bool name_refused(bool tcp, const PacketEnds& ends) const { return map_->name_refused(tcp, ends); }

    std::chrono::steady_clock::time_point now() const { return map_->now(); }
    bool refresh_due(std::chrono::steady_clock::time_point now) const { return map_->refresh_due(now); }
    void apply(PortMapper::Snapshot snapshot, std::uint64_t ends_holds = 0) const {
        map_->apply(std::move(snapshot), ends_holds);
    }

private:
    PortMapper* map_;
};

}  // namespace corvantide::capture
