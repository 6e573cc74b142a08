#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/socket_table.hpp"

namespace corvantide::platform::linux_impl {

// The socket tables of /proc/net/{tcp,udp,tcp6,udp6}, with owners found through the "socket:[inode]"
// links in /proc/<pid>/fd. What the fd directories showed is kept: a refresh walks them again only
// for the sockets it has not met yet or one of whose cached owners has ended, and stops once each of
// those has an owner, so a refresh that finds nothing new costs the table reads and a check that
// each owner still runs. A socket held by several processes lists every holder when the first
// read finds it; one met later lists the holders found by the time every new socket had one.
class ProcSocketTable final : public SocketTable {
public:
    // With `netlink`, the tables of the system's own /proc come from the socket-diagnostics dump.
    // Without `time_wait`, TCP rows in the time-wait state are left out: they belong to no process
    // (the kernel keeps no socket of any process for them, so they carry no inode), and a machine
    // that makes many short connections holds a minute's worth of them.
    explicit ProcSocketTable(std::filesystem::path proc_root = "/proc", bool netlink = true, bool time_wait = true);

    core::Result<std::vector<SocketEntry>> read() override;

    // How many times the fd directories were walked, for tests and benchmarks.
    std::size_t fd_scans() const;
    // How many of the four tables the last read had from netlink.
    std::size_t netlink_tables() const;

private:
    static constexpr std::size_t kRecentOwners = 64;

    // The rows of the four tables, in their order: from netlink where it serves them, else from
    // the files of the proc root.
    core::Result<void> read_rows(std::vector<SocketEntry>& rows);
    // Reads a whole file into `buffer_` (its first `length_` bytes).
    bool read_file(const std::filesystem::path& path);
    // The rows of the table file in `buffer_`.
    void parse_table(SocketProtocol protocol, bool v6, std::vector<SocketEntry>& rows) const;
    // The sockets of `rows` whose owners must be looked for. With `probe`, whether an owner still
    // runs is asked of the kernel; else it runs when `listed` holds it.
    std::unordered_set<std::uint64_t> sockets_to_look_up(const std::vector<SocketEntry>& rows, bool probe,
                                                         const std::vector<std::uint32_t>& listed) const;
    // Walks the fd directories of the processes `all` (ascending) for the wanted sockets and
    // keeps what it found, an empty list for a socket nobody holds.
    void find_owners(const std::unordered_set<std::uint64_t>& wanted, const std::vector<std::uint32_t>& all);
    void note_recent_owner(std::uint32_t pid);
    // Gives each row its cached owners, after forgetting the sockets no row lists.
    void attach_owners(std::vector<SocketEntry>& rows);
    // Adds `pid` to the owners of every wanted socket its fd directory holds.
    void scan_process(std::uint32_t pid, const std::unordered_set<std::uint64_t>& wanted,
                      std::unordered_map<std::uint64_t, std::vector<std::uint32_t>>& found) const;
    static void note_link(std::string_view link, std::uint32_t pid, const std::unordered_set<std::uint64_t>& wanted,
                          std::unordered_map<std::uint64_t, std::vector<std::uint32_t>>& found);

    const std::filesystem::path root_;
    const bool use_netlink_;
    const bool time_wait_;
    mutable std::mutex mutex_;
    // inode -> owning pids (empty: a scan looked and found no owner).
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> owners_;
    std::size_t fd_scans_ = 0;
    bool scanned_once_ = false;
    // The processes that existed at the previous walk, ascending.
    std::vector<std::uint32_t> known_pids_;
    // Processes that most recently gained a socket, the latest first.
    std::vector<std::uint32_t> recent_owners_;
    std::string buffer_;
    std::size_t length_ = 0;
    std::size_t last_rows_ = 0;
    std::size_t netlink_tables_ = 0;
};

// One line of a /proc/net table after its header; none when the line is not a table row.
std::optional<SocketEntry> parse_proc_net_line(std::string_view line, SocketProtocol protocol, bool v6);

}  // namespace corvantide::platform::linux_impl
