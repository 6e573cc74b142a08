#pragma once

// Programmable stand-ins for the socket tables, the process list and the clocks.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_list.hpp"
#include "platform/process_table.hpp"
#include "platform/socket_table.hpp"

namespace corvantide::test {

class FakeSocketTable : public platform::SocketTable {
public:
    core::Result<std::vector<platform::SocketEntry>> read() override {
        ++reads;
        if (failure) return core::fail(*failure);
        return rows;
    }

    // A row owned by `pid` (0: no owner) on the local port.
    void add(platform::SocketProtocol protocol, std::uint16_t port, std::uint32_t pid, bool v6 = false,
             std::uint8_t state = 1) {
        platform::SocketEntry e;
        e.protocol = protocol;
        e.local_address = *platform::IpAddress::parse(v6 ? "::1" : "127.0.0.1");
        e.local_port = port;
        e.state = state;
        if (pid != 0) e.pids = {pid};
        rows.push_back(e);
    }
    // A connected socket: the same, with its peer.
    void add_connected(platform::SocketProtocol protocol, std::uint16_t port, std::uint32_t pid,
                       const std::string& remote, std::uint16_t remote_port, bool v6 = false) {
        add(protocol, port, pid, v6);
        rows.back().remote_address = *platform::IpAddress::parse(remote);
        rows.back().remote_port = remote_port;
    }

    std::vector<platform::SocketEntry> rows;
    std::optional<std::string> failure;
    std::atomic<int> reads = 0;  // owner refreshers read on threads of their own
};

class FakeProcessList : public platform::ProcessList {
public:
    std::vector<platform::ProcessDetails> list() override {
        ++lists;
        std::vector<platform::ProcessDetails> out;
        for (const auto& [pid, p] : processes) out.push_back(p);
        return out;
    }
    std::optional<platform::ProcessDetails> get(std::uint32_t pid) override {
        auto it = processes.find(pid);
        if (it == processes.end()) return std::nullopt;
        return it->second;
    }
    void add(std::uint32_t pid, std::string name, std::string exe, std::vector<std::string> args = {}) {
        platform::ProcessDetails p;
        p.pid = pid;
        p.name = std::move(name);
        p.exe_path = std::move(exe);
        p.arguments = std::move(args);
        processes[pid] = p;
    }

    std::map<std::uint32_t, platform::ProcessDetails> processes;
    std::atomic<int> lists = 0;  // the process cache and the owner refreshers list on threads of their own
};

// A process table held in memory. Each process is what the kernel would show of it: raw bytes for
// its name, argument vector and paths. Every read is counted, so tests can tell what a scan reads.
class FakeProcessTable : public platform::ProcessTable {
public:
    struct Process {
        std::optional<std::uint32_t> parent_pid;
        std::string comm;
        std::uint64_t start_ticks = 1;
        std::uint64_t cpu_ticks = 0;
        std::optional<std::string> cmdline;  // NUL-separated; none: unreadable
        std::optional<std::string> exe;
        std::optional<std::string> cwd;
        std::optional<std::uint64_t> resident;
    };

    std::vector<std::uint32_t> pids() override {
        std::vector<std::uint32_t> out;
        for (const auto& [pid, p] : processes) out.push_back(pid);
        for (std::uint32_t pid : listed_but_gone) out.push_back(pid);
        return out;
    }
    std::optional<platform::ProcessStat> stat(std::uint32_t pid) override {
        ++stat_reads;
        auto it = processes.find(pid);
        if (it == processes.end()) return std::nullopt;
        return platform::ProcessStat{pid, it->second.parent_pid, it->second.comm, it->second.start_ticks,
                                     it->second.cpu_ticks};
    }
    std::optional<std::string> cmdline(std::uint32_t pid) override {
        ++detail_reads;
        auto p = find(pid);
        if (on_detail_read) on_detail_read(pid);
        return p ? p->cmdline : std::nullopt;
    }
    std::optional<std::string> exe(std::uint32_t pid) override {
        auto p = find(pid);
        return p ? p->exe : std::nullopt;
    }
    std::optional<std::string> cwd(std::uint32_t pid) override {
        auto p = find(pid);
        return p ? p->cwd : std::nullopt;
    }
    std::optional<std::uint64_t> resident_bytes(std::uint32_t pid) override {
        auto p = find(pid);
        return p ? p->resident : std::nullopt;
    }
    std::uint32_t self_pid() override { return self; }
    std::uint64_t ticks_per_second() override { return 100; }

    // A process running `args` (joined with NULs) from `exe`.
    Process& add(std::uint32_t pid, std::string comm, std::string exe, std::vector<std::string> args = {},
                 std::uint64_t start_ticks = 1) {
        Process p;
        p.parent_pid = 1;
        p.comm = std::move(comm);
        p.start_ticks = start_ticks;
        p.exe = std::move(exe);
        std::string raw;
        for (const auto& a : args) raw += a + std::string(1, '\0');
        p.cmdline = raw;
        return processes[pid] = std::move(p);
    }

    std::map<std::uint32_t, Process> processes;
    // Listed by `pids` but gone by the time they are read.
    std::vector<std::uint32_t> listed_but_gone;
    // Runs while a process's argument vector is read: lets a test replace the process mid-read.
    std::function<void(std::uint32_t)> on_detail_read;
    std::uint32_t self = 1;
    int stat_reads = 0;
    int detail_reads = 0;

private:
    const Process* find(std::uint32_t pid) const {
        auto it = processes.find(pid);
        return it == processes.end() ? nullptr : &it->second;
    }
};

// A steady clock that moves only when told to.
// Owner refreshers read it on threads of their own while the test moves it.
struct ManualClock {
    std::atomic<std::chrono::steady_clock::time_point> now{
        std::chrono::steady_clock::time_point(std::chrono::hours(1000))};
    void advance(std::chrono::steady_clock::duration d) { now.store(now.load() + d); }
    auto fn() {
        return [this] { return now.load(); };
    }
};

}  // namespace corvantide::test
