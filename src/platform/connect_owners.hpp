#pragma once

// Owners recorded by the kernel at the moment a process connects or sends, kept for a while after
// the socket is gone: what the socket tables cannot tell once a short-lived connection has closed.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/ip_address.hpp"
#include "platform/socket_table.hpp"

namespace corvantide::platform {

// What made a record.
enum class OwnerEvent : std::uint8_t {
    Connect,  // a TCP connect, as its local port was chosen
    Send,     // a UDP datagram sent (an unconnected socket's record has no remote end)
    Listen,   // a TCP listen on a bound port (no remote end)
    Bind,     // a UDP bind (no remote end)
};

struct ConnectOwnerRecord {
    SocketProtocol protocol = SocketProtocol::Tcp;
    OwnerEvent event = OwnerEvent::Connect;
    // IPv4 sockets, and IPv4 peers of IPv6 sockets (v4-mapped), come as IPv4 addresses.
    IpAddress local_address;
    std::uint16_t local_port = 0;
    // The unspecified address and port 0 when the socket is not connected.
    IpAddress remote_address;
    std::uint16_t remote_port = 0;
    std::uint32_t pid = 0;
    // The process's one name at the time (platform/process_name.hpp), from its short name and its
    // executable's file name after any exec. It still names the owner once the process is gone.
    std::string name;
    // Read while the process still runs (and still is the one that made the record); else empty.
    std::string exe_path;
    // When it was recorded, on the steady clock.
    std::chrono::steady_clock::time_point at;
};

// A local port taken or given back by a socket, told by the kernel in the order it happened and
// before the socket's first packet can be captured.
struct PortEvent {
    enum class Kind : std::uint8_t {
        Open,    // the socket took `local_port` (a TCP connect or listen, a UDP bind or first send)
        Close,   // the socket gave its port back
        Unsure,  // a port was taken that could not be read: only the socket tables can tell
    };
    Kind kind = Kind::Open;
    SocketProtocol protocol = SocketProtocol::Tcp;
    std::uint16_t local_port = 0;
    // The socket, the same value in its open and its close; another socket may take it later.
    std::uint64_t socket = 0;
    std::uint32_t pid = 0;
};

class ConnectOwners {
public:
    virtual ~ConnectOwners() = default;
    // The records made during the last `max_age`, oldest first; an error when they cannot be read.
    virtual core::Result<std::vector<ConnectOwnerRecord>> read(std::chrono::steady_clock::duration max_age) = 0;

    // Whether every port a socket of the protocol takes or gives back is told as a port event.
    virtual bool tells_ports(SocketProtocol) const { return false; }
    // Appends the port events told since the last call, oldest first, and answers how many events
    // were lost since the start (told when there was no room to keep them). One caller at a time,
    // which may be another thread than the one that calls `read`.
    virtual std::uint64_t take_port_events(std::vector<PortEvent>&) { return 0; }
    // Whether `take_port_events` may have something new: a reading cheap enough for every captured
    // frame (no lock, no system call), false only when nothing was told or lost since the last
    // taking. Any thread.
    virtual bool port_events_waiting() const { return true; }
};

}  // namespace corvantide::platform
