#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "platform/ip_address.hpp"

namespace corvantide::platform {

enum class SocketProtocol : std::uint8_t { Tcp, Udp };

// One row of the system's TCP or UDP endpoint tables.
struct SocketEntry {
    SocketProtocol protocol = SocketProtocol::Tcp;
    IpAddress local_address;
    std::uint16_t local_port = 0;
    IpAddress remote_address;
    std::uint16_t remote_port = 0;
    // The kernel's state number (TCP: 1 established ... 10 listen); 7 for an unconnected UDP socket.
    std::uint8_t state = 0;
    std::uint64_t inode = 0;
    // Processes holding the socket open, lowest first; empty when none could be found.
    std::vector<std::uint32_t> pids;

    bool is_v6() const noexcept { return !local_address.is_v4(); }
};

inline constexpr std::uint8_t kTcpStateTimeWait = 6;
inline constexpr std::uint8_t kTcpStateListen = 10;

class SocketTable {
public:
    virtual ~SocketTable() = default;
    // Every row, in the order TCP over IPv4, UDP over IPv4, TCP over IPv6, UDP over IPv6; rows of
    // every state, listening and time-wait included (unless the table was made to leave out
    // time-wait rows, which no process owns).
    virtual core::Result<std::vector<SocketEntry>> read() = 0;
};

}  // namespace corvantide::platform
