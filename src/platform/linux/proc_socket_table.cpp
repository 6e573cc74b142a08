#include "platform/linux/proc_socket_table.hpp"

#include "platform/linux/proc_files.hpp"

#include <dirent.h>
#include <signal.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>
#include <unordered_set>

#include <fmt/format.h>

namespace corvantide::platform::linux_impl {

namespace {

template <class T>
bool parse_hex(std::string_view text, T& out) {
    if (text.empty()) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// "0100007F:0050": the address as the kernel prints its 32-bit words in host byte order.
bool parse_endpoint(std::string_view text, bool v6, IpAddress& address, std::uint16_t& port) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view hex = text.substr(0, colon);
    const std::size_t words = v6 ? 4 : 1;
    if (hex.size() != words * 8) return false;
    address = IpAddress{};
    address.family = v6 ? IpAddress::Family::V6 : IpAddress::Family::V4;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        if (!parse_hex(hex.substr(w * 8, 8), word)) return false;
        std::memcpy(address.bytes.data() + w * 4, &word, 4);
    }
    return parse_hex(text.substr(colon + 1), port);
}

// The first `N` blank-separated fields of a line; the count found is returned.
template <std::size_t N>
std::size_t fields(std::string_view line, std::array<std::string_view, N>& out) {
    std::size_t n = 0, i = 0;
    while (i < line.size() && n < N) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) out[n++] = line.substr(i, j - i);
        i = j;
    }
    return n;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<SocketEntry> parse_proc_net_line(std::string_view line, SocketProtocol protocol, bool v6) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    std::array<std::string_view, 10> f;
    if (fields(line, f) < 10 || f[0].empty() || f[0].back() != ':') return std::nullopt;
    SocketEntry e;
    e.protocol = protocol;
    if (!parse_endpoint(f[1], v6, e.local_address, e.local_port)) return std::nullopt;
    if (!parse_endpoint(f[2], v6, e.remote_address, e.remote_port)) return std::nullopt;
    if (!parse_hex(f[3], e.state)) return std::nullopt;
    auto [ptr, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), e.inode);
    if (ec != std::errc() || ptr != f[9].data() + f[9].size()) return std::nullopt;
    return e;
}

ProcSocketTable::ProcSocketTable(std::filesystem::path proc_root, bool netlink, bool time_wait)
    : root_(std::move(proc_root)), use_netlink_(netlink && root_ == "/proc"), time_wait_(time_wait) {}

std::size_t ProcSocketTable::netlink_tables() const {
    std::lock_guard lock(mutex_);
    return netlink_tables_;
}

std::size_t ProcSocketTable::fd_scans() const {
    std::lock_guard lock(mutex_);
    return fd_scans_;
}

namespace {

// The numeric entries of the proc root, ascending.
std::vector<std::uint32_t> list_pids(const std::filesystem::path& root) {
    std::vector<std::uint32_t> pids;
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr) return pids;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (!all_digits(name)) continue;
        std::uint32_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec == std::errc()) pids.push_back(pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Asks the kernel for a dump of every socket that `request` selects.
template <class Request>
ssize_t send_dump_request(int fd, std::uint16_t type, const Request& request) {
    struct {
        nlmsghdr header;
        Request request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = type;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
}

// Socket rows from the kernel's socket-diagnostics netlink dump, which hands over the same rows as
// /proc/net (addresses, ports, state, inode) as binary records instead of text the kernel must
// format and we must parse. `family` AF_UNSPEC (TCP only, through the older request form) has both
// families in one walk of the kernel's hash tables, which costs as much empty or full; the rows go
// to `v4` and `v6` by their family. False, with nothing added, when the dump cannot be had (no
// diagnostics module for the protocol, or netlink refused), so the caller reads /proc/net instead.
bool dump_sock_diag(int family, SocketProtocol protocol, std::vector<SocketEntry>& v4, std::vector<SocketEntry>& v6,
                    std::string& buffer, bool time_wait) {
    const std::uint32_t states = time_wait ? ~0U : ~(1U << kTcpStateTimeWait);
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    ssize_t sent = -1;
    if (family == AF_UNSPEC) {
        inet_diag_req request{};
        request.idiag_family = AF_UNSPEC;
        request.idiag_states = states;  // every state, listening included
        sent = send_dump_request(fd, TCPDIAG_GETSOCK, request);
    } else {
        inet_diag_req_v2 request{};
        request.sdiag_family = static_cast<std::uint8_t>(family);
        request.sdiag_protocol = protocol == SocketProtocol::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
        request.idiag_states = protocol == SocketProtocol::Tcp ? states : ~0U;
        sent = send_dump_request(fd, SOCK_DIAG_BY_FAMILY, request);
    }
    if (sent < 0) {
        ::close(fd);
        return false;
    }
    if (buffer.size() < 256 * 1024) buffer.resize(256 * 1024);
    const std::size_t first4 = v4.size(), first6 = v6.size();
    const auto give_up = [&] {
        ::close(fd);
        v4.resize(first4);
        v6.resize(first6);
        return false;
    };
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return give_up();
        auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data());
        int left = static_cast<int>(n);
        for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                ::close(fd);
                return true;
            }
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return give_up();
            const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            const bool is_v6 = m->idiag_family == AF_INET6;
            if (!is_v6 && m->idiag_family != AF_INET) continue;
            SocketEntry e;
            e.protocol = protocol;
            e.local_address.family = is_v6 ? IpAddress::Family::V6 : IpAddress::Family::V4;
            e.remote_address.family = e.local_address.family;
            const std::size_t width = is_v6 ? 16 : 4;
            // The words are in network order, as the address bytes are.
            std::memcpy(e.local_address.bytes.data(), m->id.idiag_src, width);
            std::memcpy(e.remote_address.bytes.data(), m->id.idiag_dst, width);
            e.local_port = ntohs(m->id.idiag_sport);
            e.remote_port = ntohs(m->id.idiag_dport);
            e.state = m->idiag_state;
            e.inode = m->idiag_inode;
            (is_v6 ? v6 : v4).push_back(std::move(e));
        }
    }
}

bool contains(const std::vector<std::uint32_t>& sorted, std::uint32_t pid) {
    return std::binary_search(sorted.begin(), sorted.end(), pid);
}

}  // namespace

bool ProcSocketTable::read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    if (buffer_.size() < 256 * 1024) buffer_.resize(256 * 1024);
    std::size_t used = 0;
    for (;;) {
        if (used == buffer_.size()) buffer_.resize(buffer_.size() * 2);
        const ssize_t n = ::read(fd, buffer_.data() + used, buffer_.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            errno = err;
            return false;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    length_ = used;
    return true;
}

void ProcSocketTable::scan_process(std::uint32_t pid, const std::unordered_set<std::uint64_t>& wanted,
                                   std::unordered_map<std::uint64_t, std::vector<std::uint32_t>>& found) const {
    char dir_path[64];
    const std::string root = root_.string();
    if (root.size() + 24 > sizeof dir_path) {
        // An unusually long fixture root: the slow path.
        const auto fd_dir = root_ / std::to_string(pid) / "fd";
        for (const auto& fd : list_directory(fd_dir)) {
            char target[64];
            const ssize_t n = ::readlink((fd_dir / fd).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            note_link(std::string_view(target, static_cast<std::size_t>(n)), pid, wanted, found);
        }
        return;
    }
    std::snprintf(dir_path, sizeof dir_path, "%s/%u/fd", root.c_str(), pid);
    // Processes can end, and other users' fd directories are closed to us: skip what fails.
    const int dir_fd = ::open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        return;
    }
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char target[64];
        const ssize_t n = ::readlinkat(dir_fd, e->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        note_link(std::string_view(target, static_cast<std::size_t>(n)), pid, wanted, found);
    }
    ::closedir(dir);
}

void ProcSocketTable::note_link(std::string_view link, std::uint32_t pid,
                                const std::unordered_set<std::uint64_t>& wanted,
                                std::unordered_map<std::uint64_t, std::vector<std::uint32_t>>& found) {
    if (!link.starts_with("socket:[") || !link.ends_with("]")) return;
    std::uint64_t inode = 0;
    const auto digits = link.substr(8, link.size() - 9);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec != std::errc()) return;
    if (!wanted.contains(inode)) return;
    auto& pids = found[inode];
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
}

namespace {

struct TableFile {
    const char* file;
    SocketProtocol protocol;
    bool v6;
};
constexpr TableFile kTables[] = {{"tcp", SocketProtocol::Tcp, false},
                                 {"udp", SocketProtocol::Udp, false},
                                 {"tcp6", SocketProtocol::Tcp, true},
                                 {"udp6", SocketProtocol::Udp, true}};

}  // namespace

core::Result<std::vector<SocketEntry>> ProcSocketTable::read() {
    std::lock_guard lock(mutex_);
    std::vector<SocketEntry> rows;
    rows.reserve(last_rows_);
    if (auto read = read_rows(rows); !read) return std::unexpected(read.error());
    last_rows_ = rows.size();

    // On the system's own /proc a signal-0 probe per owner is far cheaper than listing every
    // process; a fixture root is listed.
    const bool probe = root_ == "/proc";
    std::vector<std::uint32_t> listed;
    if (!probe) listed = list_pids(root_);
    const auto wanted = sockets_to_look_up(rows, probe, listed);
    if (!wanted.empty()) find_owners(wanted, probe ? list_pids(root_) : listed);
    attach_owners(rows);
    return rows;
}

core::Result<void> ProcSocketTable::read_rows(std::vector<SocketEntry>& rows) {
    std::size_t netlink_tables = 0;
    // The system's own tables come from netlink when it serves them; a fixture root, or a kernel
    // without the diagnostics module for a protocol, is read from its files.
    std::vector<SocketEntry> tcp4, tcp6;
    const bool tcp_dumped = use_netlink_ &&
                            dump_sock_diag(AF_UNSPEC, SocketProtocol::Tcp, tcp4, tcp6, buffer_, time_wait_);
    for (const auto& t : kTables) {
        if (tcp_dumped && t.protocol == SocketProtocol::Tcp) {
            auto& dumped = t.v6 ? tcp6 : tcp4;
            rows.insert(rows.end(), std::make_move_iterator(dumped.begin()), std::make_move_iterator(dumped.end()));
            ++netlink_tables;
            continue;
        }
        if (use_netlink_ && dump_sock_diag(t.v6 ? AF_INET6 : AF_INET, t.protocol, rows, rows, buffer_, time_wait_)) {
            ++netlink_tables;
            continue;
        }
        const auto path = root_ / "net" / t.file;
        // One buffer, kept between refreshes, takes each table whole.
        if (!read_file(path)) {
            // A kernel without IPv6 has no tcp6/udp6; the IPv4 tables must be there.
            if (t.v6) continue;
            return core::fail(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
        }
        parse_table(t.protocol, t.v6, rows);
    }
    netlink_tables_ = netlink_tables;
    return {};
}

void ProcSocketTable::parse_table(SocketProtocol protocol, bool v6, std::vector<SocketEntry>& rows) const {
    std::string_view rest(buffer_.data(), length_);
    bool titles = true;  // the first line names the columns
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (std::exchange(titles, false)) continue;
        auto e = parse_proc_net_line(line, protocol, v6);
        if (!e || (!time_wait_ && protocol == SocketProtocol::Tcp && e->state == kTcpStateTimeWait)) continue;
        rows.push_back(std::move(*e));
    }
}

std::unordered_set<std::uint64_t> ProcSocketTable::sockets_to_look_up(const std::vector<SocketEntry>& rows, bool probe,
                                                                      const std::vector<std::uint32_t>& listed) const {
    // Those never met, and those a cached owner of which has ended (another process may hold the
    // socket now).
    std::unordered_map<std::uint32_t, bool> checked;
    const auto alive = [&](std::uint32_t pid) {
        auto [it, fresh] = checked.try_emplace(pid, false);
        if (fresh)
            it->second = probe ? ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM : contains(listed, pid);
        return it->second;
    };
    std::unordered_set<std::uint64_t> wanted;
    const bool full = !scanned_once_;
    for (const auto& r : rows) {
        if (r.inode == 0) continue;  // time-wait and orphaned sockets belong to no process
        auto it = owners_.find(r.inode);
        if (full || it == owners_.end()) {
            wanted.insert(r.inode);
            continue;
        }
        for (std::uint32_t pid : it->second) {
            if (!alive(pid)) {
                wanted.insert(r.inode);
                break;
            }
        }
    }
    return wanted;
}

void ProcSocketTable::find_owners(const std::unordered_set<std::uint64_t>& wanted,
                                  const std::vector<std::uint32_t>& all) {
    ++fd_scans_;
    const bool full = !scanned_once_;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> found;
    // Where a new socket most likely is: processes started since the last walk, then those that
    // most recently gained a socket, then the rest in pid order. Only the first walk, with nothing
    // known yet, reads every process; later ones stop once every wanted socket has an owner, so a
    // new socket costs the fd directories read before its owner's, not all of them.
    std::vector<std::uint32_t> order;
    order.reserve(all.size() * 2);
    for (std::uint32_t pid : all)
        if (!contains(known_pids_, pid)) order.push_back(pid);
    for (std::uint32_t pid : recent_owners_)
        if (contains(all, pid)) order.push_back(pid);
    order.insert(order.end(), all.begin(), all.end());
    std::unordered_set<std::uint32_t> walked;
    std::size_t owned = 0;
    for (std::uint32_t pid : order) {
        if (!full && owned == wanted.size()) break;
        if (!walked.insert(pid).second) continue;
        const std::size_t before = found.size();
        scan_process(pid, wanted, found);
        if (found.size() > before) {
            owned = found.size();
            if (!full) note_recent_owner(pid);
        }
    }
    for (std::uint64_t inode : wanted) {
        auto it = found.find(inode);
        auto& pids = owners_[inode];
        pids = it != found.end() ? std::move(it->second) : std::vector<std::uint32_t>{};
        std::sort(pids.begin(), pids.end());
    }
    scanned_once_ = true;
    known_pids_ = all;
}

void ProcSocketTable::note_recent_owner(std::uint32_t pid) {
    std::erase(recent_owners_, pid);
    recent_owners_.insert(recent_owners_.begin(), pid);
    if (recent_owners_.size() > kRecentOwners) recent_owners_.pop_back();
}

void ProcSocketTable::attach_owners(std::vector<SocketEntry>& rows) {
    // Forget sockets that have left the tables, so the cache stays as large as the tables.
    std::unordered_set<std::uint64_t> present;
    present.reserve(rows.size());
    for (const auto& r : rows) present.insert(r.inode);
    std::erase_if(owners_, [&](const auto& kv) { return !present.contains(kv.first); });
    for (auto& r : rows) {
        if (r.inode == 0) continue;
        if (auto it = owners_.find(r.inode); it != owners_.end()) r.pids = it->second;
    }
}

}  // namespace corvantide::platform::linux_impl
