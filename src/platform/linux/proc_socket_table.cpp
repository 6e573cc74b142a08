#include "platform/linux/proc_socket_table.hpp"

#include "core/files.hpp"
#include "platform/linux/proc_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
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

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<SocketEntry> parse_proc_net_line(std::string_view line, SocketProtocol protocol, bool v6) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    const auto f = fields(line);
    if (f.size() < 10 || f[0].empty() || f[0].back() != ':') return std::nullopt;
    SocketEntry e;
    e.protocol = protocol;
    if (!parse_endpoint(f[1], v6, e.local_address, e.local_port)) return std::nullopt;
    if (!parse_endpoint(f[2], v6, e.remote_address, e.remote_port)) return std::nullopt;
    if (!parse_hex(f[3], e.state)) return std::nullopt;
    auto [ptr, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), e.inode);
    if (ec != std::errc() || ptr != f[9].data() + f[9].size()) return std::nullopt;
    return e;
}

ProcSocketTable::ProcSocketTable(std::filesystem::path proc_root) : root_(std::move(proc_root)) {}

std::size_t ProcSocketTable::fd_scans() const {
    std::lock_guard lock(mutex_);
    return fd_scans_;
}

bool ProcSocketTable::process_alive(std::uint32_t pid) const {
    return core::path_exists(root_ / std::to_string(pid));
}

std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> ProcSocketTable::scan_fds() const {
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> found;
    for (const auto& name : list_directory(root_)) {
        if (!all_digits(name)) continue;
        std::uint32_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
        // Processes can end, and other users' fd directories are closed to us: skip what fails.
        const auto fd_dir = root_ / name / "fd";
        for (const auto& fd : list_directory(fd_dir)) {
            char target[64];
            const ssize_t n = ::readlink((fd_dir / fd).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string_view link(target, static_cast<std::size_t>(n));
            if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
            std::uint64_t inode = 0;
            const auto digits = link.substr(8, link.size() - 9);
            if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec != std::errc()) continue;
            auto& pids = found[inode];
            if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
        }
    }
    for (auto& [inode, pids] : found) std::sort(pids.begin(), pids.end());
    return found;
}

core::Result<std::vector<SocketEntry>> ProcSocketTable::read() {
    struct Table {
        const char* file;
        SocketProtocol protocol;
        bool v6;
    };
    static constexpr Table kTables[] = {{"tcp", SocketProtocol::Tcp, false},
                                        {"udp", SocketProtocol::Udp, false},
                                        {"tcp6", SocketProtocol::Tcp, true},
                                        {"udp6", SocketProtocol::Udp, true}};
    std::vector<SocketEntry> rows;
    for (const auto& t : kTables) {
        const auto path = root_ / "net" / t.file;
        const auto text = core::read_whole_file(path);
        if (!text) {
            // A kernel without IPv6 has no tcp6/udp6; the IPv4 tables must be there.
            if (t.v6) continue;
            return core::fail(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
        }
        std::string_view rest(*text);
        bool titles = true;  // the first line names the columns
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            if (std::exchange(titles, false)) continue;
            if (auto e = parse_proc_net_line(line, t.protocol, t.v6)) rows.push_back(std::move(*e));
        }
    }

    std::lock_guard lock(mutex_);
    bool rescan = false;
    std::unordered_set<std::uint32_t> checked;
    for (const auto& r : rows) {
        if (r.inode == 0) continue;  // time-wait and orphaned sockets belong to no process
        auto it = owners_.find(r.inode);
        if (it == owners_.end()) {
            rescan = true;
            break;
        }
        for (std::uint32_t pid : it->second) {
            if (checked.insert(pid).second && !process_alive(pid)) {
                rescan = true;
                break;
            }
        }
        if (rescan) break;
    }
    if (rescan) {
        auto found = scan_fds();
        ++fd_scans_;
        owners_.clear();
        for (const auto& r : rows) {
            if (r.inode == 0) continue;
            auto it = found.find(r.inode);
            owners_[r.inode] = it != found.end() ? it->second : std::vector<std::uint32_t>{};
        }
    } else {
        // Forget sockets that have left the tables, so the cache stays as large as the tables.
        std::unordered_set<std::uint64_t> present;
        for (const auto& r : rows) present.insert(r.inode);
        std::erase_if(owners_, [&](const auto& kv) { return !present.contains(kv.first); });
    }
    for (auto& r : rows) {
        if (r.inode == 0) continue;
        if (auto it = owners_.find(r.inode); it != owners_.end()) r.pids = it->second;
    }
    return rows;
}

}  // namespace corvantide::platform::linux_impl
