#pragma once

// Programmable stand-ins for the socket tables, the process list and the clocks.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_list.hpp"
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

    std::vector<platform::SocketEntry> rows;
    std::optional<std::string> failure;
    int reads = 0;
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
    int lists = 0;
};

// A steady clock that moves only when told to.
struct ManualClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    void advance(std::chrono::steady_clock::duration d) { now += d; }
    auto fn() {
        return [this] { return now; };
    }
};

}  // namespace corvantide::test
