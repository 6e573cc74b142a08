#pragma once

// A programmable stand-in for the kernel's connect-time owner records.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/connect_owners.hpp"

namespace corvantide::test {

class FakeConnectOwners : public platform::ConnectOwners {
public:
    // The records as the kernel would hand them: those older than `max_age` on `now` left out.
    core::Result<std::vector<platform::ConnectOwnerRecord>> read(std::chrono::steady_clock::duration max_age) override {
        ++reads;
        last_max_age = max_age;
        if (failure) return core::fail(*failure);
        std::vector<platform::ConnectOwnerRecord> out;
        for (const auto& r : records) {
            if (now - r.at <= max_age) out.push_back(r);
        }
        return out;
    }

    // A record of `pid` named `name` for the local port, made at `at` (default: `now`).
    platform::ConnectOwnerRecord& add(platform::SocketProtocol protocol, std::uint16_t local_port, std::uint32_t pid,
                                      std::string name, std::string exe_path = {},
                                      std::optional<std::chrono::steady_clock::time_point> at = std::nullopt) {
        platform::ConnectOwnerRecord r;
        r.protocol = protocol;
        r.event = protocol == platform::SocketProtocol::Tcp ? platform::OwnerEvent::Connect
                                                            : platform::OwnerEvent::Send;
        r.local_address = *platform::IpAddress::parse("127.0.0.1");
        r.local_port = local_port;
        // A TCP connect has its peer; a UDP send here is one of an unconnected socket.
        if (protocol == platform::SocketProtocol::Tcp) {
            r.remote_address = *platform::IpAddress::parse("127.0.0.1");
            r.remote_port = 443;
        }
        r.pid = pid;
        r.name = std::move(name);
        r.exe_path = std::move(exe_path);
        r.at = at.value_or(now);
        records.push_back(std::move(r));
        return records.back();
    }

    // Port events, when the fake tells them: `told` for TCP and UDP alike.
    bool tells_ports(platform::SocketProtocol) const override { return told; }
    std::uint64_t take_port_events(std::vector<platform::PortEvent>& out) override {
        std::lock_guard lock(events_mutex);
        out.insert(out.end(), events.begin(), events.end());
        events.clear();
        lost_taken = lost;
        return lost;
    }
    bool port_events_waiting() const override {
        std::lock_guard lock(events_mutex);
        return !events.empty() || lost != lost_taken;
    }
    // A socket `socket` of `pid` takes `port` (Open) or gives it back (Close).
    void tell(platform::PortEvent::Kind kind, std::uint16_t port, std::uint64_t socket, std::uint32_t pid = 0,
              platform::SocketProtocol protocol = platform::SocketProtocol::Tcp) {
        std::lock_guard lock(events_mutex);
        events.push_back(platform::PortEvent{kind, protocol, port, socket, pid});
    }

    bool told = false;
    mutable std::mutex events_mutex;
    std::vector<platform::PortEvent> events;
    std::uint64_t lost = 0;
    std::uint64_t lost_taken = 0;  // `lost` at the last taking

    std::vector<platform::ConnectOwnerRecord> records;
    std::chrono::steady_clock::time_point now{};
    std::optional<std::string> failure;
    std::chrono::steady_clock::duration last_max_age{};
    int reads = 0;
};

}  // namespace corvantide::test
