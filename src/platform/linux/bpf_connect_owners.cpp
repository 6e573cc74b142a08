#include "platform/linux/bpf_connect_owners.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "core/text_case.hpp"
#include "platform/linux/proc_process_table.hpp"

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
constexpr std::uint32_t kBatch = 4096;

// libbpf's own messages go nowhere but here, so that the last warning can say why a load failed.
std::mutex libbpf_log_mutex;
std::string* libbpf_log = nullptr;

int keep_libbpf_message(enum libbpf_print_level level, const char* format, va_list args) {
    if (level == LIBBPF_DEBUG || libbpf_log == nullptr) return 0;
    char line[512];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    if (n > 0) {
        std::string text(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (!text.empty()) *libbpf_log = std::move(text);
    }
    return 0;
}

std::string refusal(const char* step, int err, const std::string& detail) {
    std::string out = std::string(step) + ": " + std::strerror(err < 0 ? -err : err);
    if (!detail.empty()) out += " (" + detail + ")";
    return out;
}

IpAddress address_of(std::uint8_t family, const std::uint8_t* bytes) {
    if (family == kAfInet) return IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]});
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) return IpAddress::v4({bytes[12], bytes[13], bytes[14], bytes[15]});
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), bytes, b.size());
    return IpAddress::v6(b);
}

std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

core::Result<std::unique_ptr<BpfConnectOwners>> BpfConnectOwners::open(std::shared_ptr<ProcessTable> processes) {
    if (::access(kKernelBtf, R_OK) != 0) return core::fail(std::string("no kernel BTF at ") + kKernelBtf);
    if (!processes) processes = std::make_shared<ProcProcessTable>();

    std::lock_guard lock(libbpf_log_mutex);
    std::string last;
    libbpf_log = &last;
    libbpf_set_print(keep_libbpf_message);
    struct Restore {
        ~Restore() { libbpf_log = nullptr; }
    } restore;

    // The agent's own network namespace: the program sees the sockets of every namespace.
    struct stat ns{};
    if (::stat("/proc/self/ns/net", &ns) != 0) return core::fail(refusal("network namespace", errno, {}));

    connect_owners_bpf* skeleton = connect_owners_bpf__open();
    if (skeleton == nullptr) return core::fail(refusal("open", errno, last));
    skeleton->rodata->netns_inum = static_cast<__u32>(ns.st_ino);
    if (const int err = connect_owners_bpf__load(skeleton); err != 0) {
        connect_owners_bpf__destroy(skeleton);
        return core::fail(refusal("load refused", err, last));
    }
    if (const int err = connect_owners_bpf__attach(skeleton); err != 0) {
        connect_owners_bpf__destroy(skeleton);
        return core::fail(refusal("attach refused", err, last));
    }
    return std::unique_ptr<BpfConnectOwners>(new BpfConnectOwners(skeleton, std::move(processes)));
}

BpfConnectOwners::BpfConnectOwners(connect_owners_bpf* skeleton, std::shared_ptr<ProcessTable> processes)
    : skeleton_(skeleton),
      processes_(std::move(processes)),
      ns_per_tick_(1'000'000'000ull / std::max<std::uint64_t>(processes_->ticks_per_second(), 1)) {}

BpfConnectOwners::~BpfConnectOwners() { connect_owners_bpf__destroy(skeleton_); }

std::string BpfConnectOwners::exe_of(std::uint32_t pid, std::uint64_t start_ns) {
    auto [it, inserted] = exe_cache_.try_emplace(pid);
    KnownExe& known = it->second;
    known.in_last_read = true;
    if (!inserted && known.start_ns == start_ns) return known.path;
    known.start_ns = start_ns;
    known.path.clear();
    // Only the process that made the record: a pid handed out again names another program.
    const std::uint64_t start_ticks = start_ns / ns_per_tick_;
    const auto before = processes_->stat(pid);
    if (!before || before->start_ticks != start_ticks) return known.path;
    auto exe = processes_->exe(pid);
    const auto after = processes_->stat(pid);
    if (exe && after && after->start_ticks == start_ticks) known.path = core::utf8_lossy(*exe);
    return known.path;
}

core::Result<std::vector<ConnectOwnerRecord>> BpfConnectOwners::read(std::chrono::steady_clock::duration max_age) {
    const int fd = bpf_map__fd(skeleton_->maps.owners);
    keys_.resize(kBatch * sizeof(cvt_owner_key));
    values_.resize(kBatch * sizeof(cvt_owner_value));
    const std::uint64_t now = monotonic_ns();
    const auto max_ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(max_age).count());
    for (auto& [pid, known] : exe_cache_) known.in_last_read = false;

    std::vector<ConnectOwnerRecord> out;
    LIBBPF_OPTS(bpf_map_batch_opts, opts);
    __u32 in_token = 0, out_token = 0;
    bool first = true;
    for (;;) {
        __u32 count = kBatch;
        const int err = bpf_map_lookup_batch(fd, first ? nullptr : &in_token, &out_token, keys_.data(), values_.data(),
                                             &count, &opts);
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
            r.event = value.kind == CVT_EVENT_SEND ? OwnerEvent::Send : OwnerEvent::Connect;
            r.local_address = address_of(key.family, value.local_addr);
            r.local_port = key.local_port;
            r.remote_address = address_of(key.family, key.remote_addr);
            r.remote_port = key.remote_port;
            r.pid = value.pid;
            const std::size_t exe_name = strnlen(value.exe_name, sizeof value.exe_name);
            r.name = exe_name != 0 ? core::utf8_lossy(std::string_view(value.exe_name, exe_name))
                                   : core::utf8_lossy(std::string_view(value.comm, strnlen(value.comm, sizeof value.comm)));
            r.exe_path = exe_of(value.pid, value.start_ns);
            r.at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(value.at_ns));
            out.push_back(std::move(r));
        }
        if (err == -ENOENT) break;
        in_token = out_token;
        first = false;
    }
    std::erase_if(exe_cache_, [](const auto& entry) { return !entry.second.in_last_read; });
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    return out;
}

}  // namespace corvantide::platform::linux_impl
