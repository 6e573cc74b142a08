/*
 * Loads the BPF program into the kernel, attaches it and brings its findings to user space along
 * two paths. The owner map is read in batches and turned into time-ordered records with a process
 * name and executable path; the ring of port events is drained into a vector the caller gives.
 * Opening tries the program with its cgroup socket hooks first and falls back to the tracepoints
 * alone, keeping the reason the hooks are off. Draining remembers the count of lost events, which
 * the cheap check for waiting events compares with the current one.
 */
#include "platform/linux/bpf_connect_owners.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "core/text_case.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "platform/process_name.hpp"

// The generated skeleton and the record layout it shares with the program are C.
extern "C" {
#include <linux/types.h>

#include "connect_owners_record.h"
}
#include "connect_owners.skel.h"

namespace corvantide::platform::linux_impl {

namespace {

constexpr const char* kKernelBtf = "/sys/kernel/btf/vmlinux";
constexpr std::uint8_t kAfInet = 2;
constexpr std::uint8_t kIpprotoTcp = 6;
// Entries asked for per batch call. The kernel hands out whole hash buckets, so this must stay
// larger than a bucket can grow.
constexpr std::uint32_t kBatch = 4096;

// libbpf's own messages go nowhere but here, so that the last warning can say why a load failed.
std::mutex libbpf_log_mutex;
// Points at a string local to the `open` in progress and is null otherwise, which makes the
// callback drop messages.
std::string* libbpf_log = nullptr;

// Each message above debug level replaces the one before, so a failing step finds the latest one
// here.
int keep_libbpf_message(enum libbpf_print_level level, const char* format, va_list args) {
    if (level == LIBBPF_DEBUG || libbpf_log == nullptr) return 0;
    char line[512];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    if (n > 0) {
        // vsnprintf returns the length the full text would have had: for a message of 700
        // characters n is 700, but the buffer holds 511.
        std::string text(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (!text.empty()) *libbpf_log = std::move(text);
    }
    return 0;
}

// Accepts both a positive errno and libbpf's negative codes; -EPERM and EPERM give the same text.
std::string refusal(const char* step, int err, const std::string& detail) {
    std::string out = std::string(step) + ": " + std::strerror(err < 0 ? -err : err);
    if (!detail.empty()) out += " (" + detail + ")";
    return out;
}

IpAddress address_of(std::uint8_t family, const std::uint8_t* bytes) {
    if (family == kAfInet) return IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]});
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0)
        return IpAddress::v4({bytes[12], bytes[13], bytes[14], bytes[15]});
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), bytes, b.size());
    return IpAddress::v6(b);
}

// Where the cgroup v2 tree is mounted, as `mountinfo` lists it; empty when it is not.
std::string cgroup2_mount(const std::string& mountinfo) {
    std::ifstream in(mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        // "id parent dev root mount-point options [optional...] - fstype source super-options"
        const auto dash = line.find(" - ");
        // The optional fields vary in number, so the file system type can only be found by the
        // separator, not by counting from the start.
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string fstype;
        tail >> fstype;
        if (fstype != "cgroup2") continue;
        std::istringstream head(line.substr(0, dash));
        std::string id, parent, dev, root, mount_point;
        head >> id >> parent >> dev >> root >> mount_point;
        // Only the tree's root holds every process.
        if (root == "/") return mount_point;
    }
    return {};
}

// This thread's network namespace as the socket hooks tell it apart; 0 when the kernel cannot say.
std::uint64_t netns_cookie() {
#ifndef SO_NETNS_COOKIE
    constexpr int SO_NETNS_COOKIE = 71;
#endif
    // The cookie is asked of a socket, and a new one belongs to the calling thread's namespace; it
    // is closed again once it has answered.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    std::uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    if (::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0) cookie = 0;
    ::close(fd);
    return cookie;
}

constexpr std::uint8_t kIpprotoUdp = 17;

// The clock of bpf_ktime_get_ns, so a record's `at_ns` can be subtracted from it directly.
std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

core::Result<std::unique_ptr<BpfConnectOwners>> BpfConnectOwners::open(std::shared_ptr<ProcessTable> processes) {
    if (::access(kKernelBtf, R_OK) != 0) return core::fail(std::string("no kernel BTF at ") + kKernelBtf);
    if (!processes) processes = std::make_shared<ProcProcessTable>();

    // Held for the whole of `open`: the print callback and the string it fills are shared by the
    // process, and two loads at once would mix their reasons.
    std::lock_guard lock(libbpf_log_mutex);
    std::string last;
    libbpf_log = &last;
    libbpf_set_print(keep_libbpf_message);
    // Declared after `last` and `lock`, so it is destroyed before them: the pointer is cleared
    // while the string still exists and the mutex is still held.
    struct Restore {
        ~Restore() { libbpf_log = nullptr; }
    } restore;

    // The calling thread's network namespace: the program sees the sockets of every namespace.
    struct stat ns{};
    // A thread can be in another namespace than its process, hence thread-self. The inode number
    // of this entry is what the program compares with a socket's namespace.
    if (::stat("/proc/thread-self/ns/net", &ns) != 0) return core::fail(refusal("network namespace", errno, {}));

    // The constants and the choice of programs have to be set between open and load, because
    // loading freezes the read-only data and verifies the programs chosen.
    const auto open_skeleton = [&](bool socket_hooks) -> connect_owners_bpf* {
        connect_owners_bpf* skeleton = connect_owners_bpf__open();
        if (skeleton == nullptr) return nullptr;
        skeleton->rodata->netns_inum = static_cast<__u32>(ns.st_ino);
        skeleton->rodata->netns_cookie = netns_cookie();
        if (!socket_hooks) {
            bpf_program__set_autoload(skeleton->progs.on_bind4, false);
            bpf_program__set_autoload(skeleton->progs.on_bind6, false);
            bpf_program__set_autoload(skeleton->progs.on_release, false);
        }
        return skeleton;
    };
    connect_owners_bpf* skeleton = open_skeleton(true);
    if (skeleton == nullptr) return core::fail(refusal("open", errno, last));
    std::string hooks_refused;
    if (int err = connect_owners_bpf__load(skeleton); err != 0) {
        // A kernel that refuses only the socket hooks still runs the tracepoints.
        hooks_refused = refusal("socket hooks refused", err, last);
        // The fallback starts from a fresh skeleton, with the hooks left out before it loads. The
        // first refusal is already kept as text, since the second load may overwrite `last`.
        connect_owners_bpf__destroy(skeleton);
        skeleton = open_skeleton(false);
        if (skeleton == nullptr) return core::fail(refusal("open", errno, last));
        if (err = connect_owners_bpf__load(skeleton); err != 0) {
            connect_owners_bpf__destroy(skeleton);
            return core::fail(refusal("load refused", err, last));
        }
    }
    // Attaches the tracepoints only: libbpf does not attach cgroup programs by itself, as they
    // need a cgroup's descriptor. `attach_socket_hooks` does that below.
    if (const int err = connect_owners_bpf__attach(skeleton); err != 0) {
        connect_owners_bpf__destroy(skeleton);
        return core::fail(refusal("attach refused", err, last));
    }
    // From here the object owns the skeleton, so a later early return cleans up through its
    // destructor.
    std::unique_ptr<BpfConnectOwners> out(new BpfConnectOwners(skeleton, std::move(processes)));
    // The callback gets the object's raw address, which stays valid because returning moves only
    // the unique_ptr. It runs inside `take_port_events`, which sets `taking_` to the caller's
    // vector; returning 0 lets the drain go on.
    out->ring_ = ring_buffer__new(
        bpf_map__fd(skeleton->maps.port_events),
        [](void* self, void* data, std::size_t size) -> int {
            auto* owners = static_cast<BpfConnectOwners*>(self);
            if (size < sizeof(cvt_port_event) || owners->taking_ == nullptr) return 0;
            cvt_port_event e;
            std::memcpy(&e, data, sizeof e);
            PortEvent event;
            // Any kind not known here is read as Unsure, not as a port opened or closed.
            event.kind = e.kind == CVT_PORT_OPEN    ? PortEvent::Kind::Open
                         : e.kind == CVT_PORT_CLOSE ? PortEvent::Kind::Close
                                                    : PortEvent::Kind::Unsure;
            event.protocol = e.protocol == kIpprotoUdp ? SocketProtocol::Udp : SocketProtocol::Tcp;
            event.local_port = e.local_port;
            event.socket = e.socket;
            event.pid = e.pid;
            owners->taking_->push_back(event);
            return 0;
        },
        out.get(), nullptr);
    if (out->ring_ == nullptr) return core::fail(refusal("port event ring", errno, last));
    // The ring's consumer and producer positions, each on a page of its own at the map's start, read
    // for every captured frame: a mapping of our own, read-only, since libbpf's is not exposed here.
    const long page = ::sysconf(_SC_PAGESIZE);
    void* positions = ::mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ, MAP_SHARED,
                             bpf_map__fd(skeleton->maps.port_events), 0);
    // A failed mapping is not an error: `port_events_waiting` then has no positions to compare and
    // answers true each time, which costs drains that may find nothing.
    if (positions != MAP_FAILED) {
        out->positions_ = positions;
        out->positions_size_ = static_cast<std::size_t>(2 * page);
        out->consumer_pos_ = static_cast<const unsigned long*>(positions);
        out->producer_pos_ = reinterpret_cast<const unsigned long*>(static_cast<const char*>(positions) + page);
    }
    if (hooks_refused.empty())
        out->attach_socket_hooks();
    else
        out->udp_off_ = hooks_refused;
    return out;
}

namespace {

// The root of the cgroup v2 tree, opened: where it is mounted, else (a mount namespace of its own,
// as `ip netns exec` makes, mounts /sys afresh without it) through a mount of its own that is
// detached at once, so that nothing of it stays; -1 with `why` when neither can be done.
int open_cgroup2_root(std::string& why) {
    if (const std::string tree = cgroup2_mount("/proc/self/mountinfo"); !tree.empty()) {
        // A tree that is mounted but cannot be opened ends the search with its reason; a mount of
        // our own is tried only when none is listed.
        const int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) return fd;
        why = refusal(("cgroup tree " + tree).c_str(), errno, {});
        return -1;
    }
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/corvantide-cgroup.XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        why = refusal("no cgroup v2 tree, and no place to mount one", errno, {});
        return -1;
    }
    int fd = -1;
    if (::mount("cgroup2", dir, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
        // The open descriptor keeps the file system usable after the mount is detached. A plain
        // unmount would find it busy for the same reason.
        fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) why = refusal("cgroup v2 tree", errno, {});
        ::umount2(dir, MNT_DETACH);
    } else {
        why = refusal("no cgroup v2 tree, and none could be mounted", errno, {});
    }
    ::rmdir(dir);
    return fd;
}

}  // namespace

// All three hooks or none: with binds but no releases, UDP ports would be told as opened and never
// as closed. On failure `udp_off_` holds the reason.
void BpfConnectOwners::attach_socket_hooks() {
    const int fd = open_cgroup2_root(udp_off_);
    if (fd < 0) return;
    for (bpf_program* prog : {skeleton_->progs.on_bind4, skeleton_->progs.on_bind6, skeleton_->progs.on_release}) {
        bpf_link* link = bpf_program__attach_cgroup(prog, fd);
        if (link == nullptr) {
            udp_off_ = refusal("socket hook attach refused", errno, {});
            break;
        }
        udp_hooks_.push_back(link);
    }
    ::close(fd);
    // The links hold the attachment, so the descriptor is no longer needed; a partial set is taken
    // down here.
    if (udp_hooks_.size() != 3) {
        for (bpf_link* link : udp_hooks_) bpf_link__destroy(link);
        udp_hooks_.clear();
    }
}

// Appends to `out` without clearing it and returns the total lost since the program was loaded,
// not the loss since the last call: after three losses it returns 3 each time until another
// happens. `taking_` is one plain pointer, so only one drain may run at a time.
std::uint64_t BpfConnectOwners::take_port_events(std::vector<PortEvent>& out) {
    taking_ = &out;
    (void)ring_buffer__consume(ring_);
    taking_ = nullptr;
    const std::uint64_t lost = __atomic_load_n(&skeleton_->bss->lost_port_events, __ATOMIC_ACQUIRE);
    // Remembered so that `port_events_waiting` reports a loss until it has been taken, and not
    // again after that.
    lost_taken_.store(lost, std::memory_order_relaxed);
    return lost;
}

bool BpfConnectOwners::port_events_waiting() const {
    if (consumer_pos_ == nullptr) return true;
    // A record reserved but not yet committed keeps the two apart, so it is taken once it is whole.
    if (__atomic_load_n(consumer_pos_, __ATOMIC_ACQUIRE) != __atomic_load_n(producer_pos_, __ATOMIC_ACQUIRE))
        return true;
    // A loss counts as waiting even with the ring empty: with 5 lost and 3 last taken this is
    // true, so the caller drains and learns of it.
    return __atomic_load_n(&skeleton_->bss->lost_port_events, __ATOMIC_ACQUIRE) !=
           lost_taken_.load(std::memory_order_relaxed);
}

// `processes_` has to be initialised before `ns_per_tick_`, which reads through it, since the
// parameter has been moved from. At 100 ticks per second a tick is 10,000,000 ns; the lower bound
// of 1 avoids dividing by zero.
BpfConnectOwners::BpfConnectOwners(connect_owners_bpf* skeleton, std::shared_ptr<ProcessTable> processes)
    : skeleton_(skeleton),
      processes_(std::move(processes)),
      ns_per_tick_(1'000'000'000ull / std::max<std::uint64_t>(processes_->ticks_per_second(), 1)) {}

// What was made from the skeleton goes first, as destroying the skeleton closes the map the ring
// reads. `ring_` is null when `open` gave up on creating it.
BpfConnectOwners::~BpfConnectOwners() {
    for (bpf_link* link : udp_hooks_) bpf_link__destroy(link);
    if (positions_ != nullptr) ::munmap(positions_, positions_size_);
    if (ring_ != nullptr) ring_buffer__free(ring_);
    connect_owners_bpf__destroy(skeleton_);
}

// Gives the executable's path for one process, told by pid and start time together, or an empty
// text when that process is gone or its path cannot be read.
std::string BpfConnectOwners::exe_of(std::uint32_t pid, std::uint64_t start_ns) {
    auto [it, inserted] = exe_cache_.try_emplace(pid);
    KnownExe& known = it->second;
    known.in_last_read = true;
    // An empty path is a hit too, so a process found gone is not looked up again on every read.
    if (!inserted && known.start_ns == start_ns) return known.path;
    known.start_ns = start_ns;
    known.path.clear();
    // Only the process that made the record: a pid handed out again names another program.
    const std::uint64_t start_ticks = start_ns / ns_per_tick_;
    // The start time is checked before and after the path is read, so a pid that changes hands in
    // between is noticed. The table counts in ticks: at 100 per second, a start at 12,345,678,901
    // ns is compared as tick 1234.
    const auto before = processes_->stat(pid);
    if (!before || before->start_ticks != start_ticks) return known.path;
    auto exe = processes_->exe(pid);
    const auto after = processes_->stat(pid);
    if (exe && after && after->start_ticks == start_ticks) known.path = core::utf8_lossy(*exe);
    return known.path;
}

// Walks the whole owner map and returns the records no older than `max_age`, oldest first. The
// buffers are members, so their memory is reused by the next read.
core::Result<std::vector<ConnectOwnerRecord>> BpfConnectOwners::read(std::chrono::steady_clock::duration max_age) {
    const int fd = bpf_map__fd(skeleton_->maps.owners);
    keys_.resize(kBatch * sizeof(cvt_owner_key));
    values_.resize(kBatch * sizeof(cvt_owner_value));
    // Taken once before the walk, so every record is measured against the same moment.
    const std::uint64_t now = monotonic_ns();
    const auto max_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(max_age).count());
    for (auto& [pid, known] : exe_cache_) known.in_last_read = false;

    std::vector<ConnectOwnerRecord> out;
    LIBBPF_OPTS(bpf_map_batch_opts, opts);
    __u32 in_token = 0, out_token = 0;
    bool first = true;
    for (;;) {
        __u32 count = kBatch;
        const int err = bpf_map_lookup_batch(fd, first ? nullptr : &in_token, &out_token, keys_.data(), values_.data(),
                                             &count, &opts);
        // -ENOENT marks the end of the map, and that last call may still have delivered entries;
        // they are handled below before the loop ends. Any other error drops the whole read.
        if (err != 0 && err != -ENOENT) return core::fail(refusal("owner map read", err, {}));
        for (__u32 i = 0; i < count; ++i) {
            cvt_owner_key key;
            cvt_owner_value value;
            std::memcpy(&key, keys_.data() + i * sizeof key, sizeof key);
            std::memcpy(&value, values_.data() + i * sizeof value, sizeof value);
            // A record newer than `now` (made while this read ran) is as young as can be.
            if (value.at_ns < now && now - value.at_ns > max_ns) continue;
            ConnectOwnerRecord r;
            r.protocol = key.protocol == kIpprotoTcp ? SocketProtocol::Tcp : SocketProtocol::Udp;
            r.event = value.kind == CVT_EVENT_SEND     ? OwnerEvent::Send
                      : value.kind == CVT_EVENT_LISTEN ? OwnerEvent::Listen
                      : value.kind == CVT_EVENT_BIND   ? OwnerEvent::Bind
                                                       : OwnerEvent::Connect;
            r.local_address = address_of(key.family, value.local_addr);
            r.local_port = key.local_port;
            r.remote_address = address_of(key.family, key.remote_addr);
            r.remote_port = key.remote_port;
            r.pid = value.pid;
            // strnlen stops at the array's end, so a name that fills its field needs no NUL.
            r.name = process_name(std::string_view(value.comm, strnlen(value.comm, sizeof value.comm)),
                                  std::string_view(value.exe_name, strnlen(value.exe_name, sizeof value.exe_name)));
            r.exe_path = exe_of(value.pid, value.start_ns);
            // steady_clock counts CLOCK_MONOTONIC on Linux, so the kernel's time can be used as
            // one of its time points.
            r.at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(value.at_ns));
            out.push_back(std::move(r));
        }
        if (err == -ENOENT) break;
        // The next call resumes where this one stopped; only the first passes no position.
        in_token = out_token;
        first = false;
    }
    // Forgets processes with no record young enough in this read, which keeps the cache from
    // growing with every pid ever seen.
    std::erase_if(exe_cache_, [](const auto& entry) { return !entry.second.in_last_read; });
    // The map yields entries in hash order. Sorted by time, the newest of several records for one
    // port comes last.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    return out;
}

}  // namespace corvantide::platform::linux_impl
