#include "platform/linux/pcap_frame_source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <memory>
#include <map>

#include <fmt/format.h>

#include "platform/linux/capture_fanout_group.hpp"

namespace corvantide::platform::linux_impl {

namespace {

class PcapFrameSource final : public FrameSource {
public:
    // `file_buffer`, when given, is the stdio buffer of the file the handle reads; it must outlive
    // the handle.
    PcapFrameSource(pcap_t* handle, bool file, std::unique_ptr<char[]> file_buffer = {})
        : handle_(handle), file_buffer_(std::move(file_buffer)), file_(file) {}
    // A live handle in non-blocking mode, waited on here: libpcap's own wait on a memory-mapped
    // ring has no time-out when no frame arrives at all, so an idle link would never give the
    // caller a Timeout, and what it holds back for a quiet moment (frames waiting for their
    // owner, the published counters) would wait for the next frame however long that takes.
    PcapFrameSource(pcap_t* handle, int fd, int wake_fd, int timeout_ms)
        : handle_(handle), file_(false), fd_(fd), wake_fd_(wake_fd), timeout_ms_(timeout_ms) {}
    ~PcapFrameSource() override {
        pcap_close(handle_);
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }
    PcapFrameSource(const PcapFrameSource&) = delete;
    PcapFrameSource& operator=(const PcapFrameSource&) = delete;

    int link_type() const override { return pcap_datalink(handle_); }

    FrameRead next() override {
        for (;;) {
            FrameRead read = next_read();
            if (read.status == FrameRead::Status::Frame &&
                held_.skip(std::chrono::seconds(read.frame.ts_sec) + std::chrono::microseconds(read.frame.ts_usec)))
                continue;
            return read;
        }
    }

    // The frames the ring holds now, once the socket is held, are passed over: those it received
    // and did not drop.
    void skip_held_frames() {
        pcap_stat stat{};
        if (pcap_stats(handle_, &stat) != 0) return;
        held_ = HeldFrames(
            stat.ps_recv >= stat.ps_drop ? stat.ps_recv - stat.ps_drop : 0,
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()));
    }

    FrameRead next_read() {
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        int rc = pcap_next_ex(handle_, &header, &data);
        if (rc == 0 && fd_ >= 0) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            if (::poll(fds, 2, timeout_ms_) > 0) {
                if (fds[1].revents != 0) {
                    std::uint64_t count = 0;
                    (void)!::read(wake_fd_, &count, sizeof count);
                }
                rc = pcap_next_ex(handle_, &header, &data);
            }
        }
        FrameRead read;
        if (rc == 1) {
            read.status = FrameRead::Status::Frame;
            read.frame.data = std::span<const std::uint8_t>(data, header->caplen);
            read.frame.original_length = header->len;
            read.frame.ts_sec = header->ts.tv_sec;
            read.frame.ts_usec = static_cast<std::uint32_t>(header->ts.tv_usec);
        } else if (rc == 0) {
            read.status = FrameRead::Status::Timeout;
        } else if (rc == PCAP_ERROR_BREAK) {
            read.status = FrameRead::Status::End;
        } else {
            read.status = FrameRead::Status::Error;
            read.error = pcap_geterr(handle_);
        }
        return read;
    }

    void interrupt() override {
        pcap_breakloop(handle_);
        if (wake_fd_ >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(wake_fd_, &one, sizeof one);
        }
    }

    bool can_wait() const override { return file_; }

    // The live handle's packet socket.
    int socket() const { return fd_; }

    std::uint64_t kernel_drops() override {
        pcap_stat stat{};
        if (pcap_stats(handle_, &stat) != 0) return drops_;
        // libpcap keeps the count in 32 bits; a flood wraps it within hours.
        drops_ += static_cast<std::uint32_t>(stat.ps_drop - last_ps_drop_);
        last_ps_drop_ = stat.ps_drop;
        return drops_;
    }

private:
    pcap_t* handle_;
    std::unique_ptr<char[]> file_buffer_;
    bool file_;
    int fd_ = -1;
    int wake_fd_ = -1;
    int timeout_ms_ = 0;
    std::uint64_t drops_ = 0;
    u_int last_ps_drop_ = 0;
    HeldFrames held_;
};

// How long a read waits on a link that gives no frame before it answers Timeout. Frames that do
// arrive are handed over by the kernel within the block time-out whatever this is.
constexpr int kIdleWakeMs = 100;

// A capture file is read through a larger stdio buffer: with the default one of a few
// kilobytes, a replay spends more time entering the kernel than analysing frames. Kept below the
// allocator's mapping threshold, so freeing it does not raise that threshold for the whole process.
constexpr std::size_t kFileBufferSize = 64 * 1024;

std::uint8_t prefix_of(const sockaddr* mask) {
    if (mask == nullptr) return 0;
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    if (mask->sa_family == AF_INET) {
        bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        size = 4;
    } else if (mask->sa_family == AF_INET6) {
        bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
        size = 16;
    }
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i) bits += std::popcount(bytes[i]);
    return static_cast<std::uint8_t>(bits);
}

std::optional<IpAddress> address_of(const sockaddr* sa) {
    if (sa == nullptr) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        Ipv4Address b{};
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        return IpAddress::v4(b);
    }
    if (sa->sa_family == AF_INET6) {
        Ipv6Address b{};
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        return IpAddress::v6(b);
    }
    return std::nullopt;
}

std::map<std::string, MacAddress> hardware_addresses() {
    std::map<std::string, MacAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        if (ll->sll_halen != 6) continue;
        MacAddress mac{};
        std::copy_n(ll->sll_addr, 6, mac.begin());
        out.emplace(it->ifa_name, mac);
    }
    ::freeifaddrs(list);
    return out;
}

// libpcap opens its capture socket and its wake-up descriptor without close-on-exec, and lends out only
// the first; every descriptor of the process should have it, so those that lack it get it here.
void mark_close_on_exec() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

}  // namespace

namespace {

core::Result<std::unique_ptr<PcapFrameSource>> open_live_source(const std::string& interface,
                                                                const LiveCaptureOptions& options) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle = pcap_create(interface.c_str(), errbuf);
    if (handle == nullptr) return core::fail(fmt::format("pcap_create {}: {}", interface, errbuf));
    pcap_set_snaplen(handle, options.snapshot_length);
    pcap_set_promisc(handle, options.promiscuous ? 1 : 0);
    // Not immediate, and a large buffer: handing frames over one by one and libpcap's default
    // few megabytes both lose frames in bursts, and a 4096-byte driver buffer would lose them
    // under any load at all. The short time-out bounds how long a frame waits in a block.
    pcap_set_immediate_mode(handle, 0);
    pcap_set_timeout(handle, options.read_timeout_ms);
    pcap_set_buffer_size(handle, options.buffer_bytes);
    const int rc = pcap_activate(handle);
    if (rc < 0) {
        std::string why = pcap_geterr(handle);
        if (why.empty()) why = pcap_statustostr(rc);
        pcap_close(handle);
        return core::fail(fmt::format("pcap_activate {}: {}", interface, why));
    }
    mark_close_on_exec();
    const int fd = pcap_get_selectable_fd(handle);
    if (fd < 0 || pcap_setnonblock(handle, 1, errbuf) != 0) {
        pcap_close(handle);
        return core::fail(
            fmt::format("pcap_setnonblock {}: {}", interface, errbuf[0] ? errbuf : "no selectable descriptor"));
    }
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        const std::string why = std::strerror(errno);
        pcap_close(handle);
        return core::fail(fmt::format("eventfd: {}", why));
    }
    return std::make_unique<PcapFrameSource>(handle, fd, wake_fd, kIdleWakeMs);
}

}  // namespace

core::Result<std::unique_ptr<FrameSource>> open_live_capture(const std::string& interface,
                                                             const LiveCaptureOptions& options) {
    auto source = open_live_source(interface, options);
    if (!source) return std::unexpected(source.error());
    return std::unique_ptr<FrameSource>(std::move(*source));
}

core::Result<std::vector<std::unique_ptr<FrameSource>>> open_live_capture_workers(
    const std::string& interface, std::size_t count, std::span<const std::uint32_t> local_ipv4,
    const LiveCaptureOptions& options) {
    std::vector<std::unique_ptr<PcapFrameSource>> opened;
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
        auto source = open_live_source(interface, options);
        if (!source) return std::unexpected(source.error());
        // Until the group is whole, frames would go to the wrong worker: none is taken meanwhile,
        // as if capture began once all workers are in. What a socket received before it was
        // held is passed over.
        if (auto held = hold_frames((*source)->socket()); !held) return std::unexpected(held.error());
        (*source)->skip_held_frames();
        opened.push_back(std::move(*source));
    }
    std::uint16_t group = 0;
    for (std::size_t i = 0; i < opened.size(); ++i) {
        if (i == 0) {
            auto created = create_fanout_group(opened[i]->socket(), local_ipv4);
            if (!created) return std::unexpected(created.error());
            group = *created;
        } else if (auto joined = join_fanout_group(opened[i]->socket(), group); !joined) {
            return std::unexpected(joined.error());
        }
    }
    std::vector<std::unique_ptr<FrameSource>> out;
    for (auto& source : opened) {
        if (auto released = release_frames(source->socket()); !released) return std::unexpected(released.error());
        out.push_back(std::move(source));
    }
    return out;
}

core::Result<std::unique_ptr<FrameSource>> open_capture_file(const std::string& path) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        // The library's own open gives the error text users of it know.
        pcap_t* handle = pcap_open_offline(path.c_str(), errbuf);
        if (handle == nullptr) return core::fail(fmt::format("pcap_open_offline {}: {}", path, errbuf));
        return std::unique_ptr<FrameSource>(std::make_unique<PcapFrameSource>(handle, true));
    }
    auto buffer = std::make_unique_for_overwrite<char[]>(kFileBufferSize);
    std::setvbuf(file, buffer.get(), _IOFBF, kFileBufferSize);
    pcap_t* handle = pcap_fopen_offline(file, errbuf);
    if (handle == nullptr) {
        std::fclose(file);
        return core::fail(fmt::format("pcap_open_offline {}: {}", path, errbuf));
    }
    return std::unique_ptr<FrameSource>(std::make_unique<PcapFrameSource>(handle, true, std::move(buffer)));
}

std::vector<NetworkInterface> list_capture_interfaces() {
    std::vector<NetworkInterface> out;
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* devices = nullptr;
    // A listing that fails reports no interface; the caller's "no interface" path handles it.
    if (pcap_findalldevs(&devices, errbuf) != 0) return out;
    const auto macs = hardware_addresses();
    for (pcap_if_t* dev = devices; dev != nullptr; dev = dev->next) {
        const unsigned index = ::if_nametoindex(dev->name);
        if (index == 0) continue;
        NetworkInterface iface;
        iface.name = dev->name;
        iface.description = dev->description != nullptr ? dev->description : "";
        iface.index = index;
        if (auto it = macs.find(iface.name); it != macs.end()) iface.hardware_address = it->second;
        if ((dev->flags & PCAP_IF_UP) != 0) iface.flags |= NetworkInterface::kFlagUp;
        if ((dev->flags & PCAP_IF_LOOPBACK) != 0) iface.flags |= NetworkInterface::kFlagLoopback;
        for (pcap_addr_t* a = dev->addresses; a != nullptr; a = a->next) {
            if (auto address = address_of(a->addr)) iface.networks.push_back({*address, prefix_of(a->netmask)});
        }
        out.push_back(std::move(iface));
    }
    pcap_freealldevs(devices);
    return out;
}

}  // namespace corvantide::platform::linux_impl
