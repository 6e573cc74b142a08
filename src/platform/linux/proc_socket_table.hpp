#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/socket_table.hpp"

namespace corvantide::platform::linux_impl {

// The socket tables of /proc/net/{tcp,udp,tcp6,udp6}, with owners found through the "socket:[inode]"
// links in /proc/<pid>/fd. What the last scan of the fd directories found is kept: a refresh scans
// them again only when the tables show an inode it has not met yet or a cached owner has exited, so
// a refresh that finds nothing new costs the four table reads and no directory walk.
class ProcSocketTable final : public SocketTable {
public:
    explicit ProcSocketTable(std::filesystem::path proc_root = "/proc");

    core::Result<std::vector<SocketEntry>> read() override;

    // How many times the fd directories were walked, for tests and benchmarks.
    std::size_t fd_scans() const;

private:
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> scan_fds() const;
    bool process_alive(std::uint32_t pid) const;

    const std::filesystem::path root_;
    mutable std::mutex mutex_;
    // inode -> owning pids (empty: a scan looked and found no owner).
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> owners_;
    std::size_t fd_scans_ = 0;
};

// One line of a /proc/net table after its header; none when the line is not a table row.
std::optional<SocketEntry> parse_proc_net_line(std::string_view line, SocketProtocol protocol, bool v6);

}  // namespace corvantide::platform::linux_impl
