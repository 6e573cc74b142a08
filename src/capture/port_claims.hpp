#pragma once

// Which local ports sockets hold, as the kernel tells each port taken and given back. Where it tells
// every one of a protocol and none was lost, a port that the socket tables' last reading did not
// list and that no socket took since is held by nobody: a frame to it is "unknown" without waiting
// for the tables to be read again.
//
// The kernel tells a port before the socket's first packet can be captured (in the process's own
// context, as it connects, listens, binds or queues its first datagram), so a frame read after the
// events were taken finds its socket among them. What the events cannot settle waits for a refresh
// that begins after them:
// - a lost event, or a port the kernel could not read (a listen on a socket never bound): until
//   then nothing of the protocol is settled;
// - a port given back: it counts as held until then, so that sockets that still use it without
//   having told it (connections accepted on a listener that has closed) are found in the tables.
// The ports taken and given back are also handed on (`changes`), for the port map to hold them
// by the process that took them until the tables are read again.

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "capture/owner_refresher.hpp"
#include "platform/connect_owners.hpp"

namespace corvantide::capture {

struct OwnerKey;

class PortClaims {
public:
    // None, or a source that tells no ports: nothing is ever settled.
    explicit PortClaims(std::shared_ptr<platform::ConnectOwners> source);

    // Whether the source tells the ports of either protocol.
    bool active() const noexcept { return tcp_.told || udp_.told; }

    // Takes the events told so far. True when one was lost or a port could not be read, and a
    // refresh must be asked for before the protocol is settled again.
    bool take(const OwnerRefresher& refresher);
    // The refresh with this number (the refresher's count of refreshes begun) has been applied.
    void applied(std::uint64_t number);

    // What the last taking told of sockets it follows: a port taken by a pid, or given back (the
    // port its socket had taken), and the first refresh to begin after those events.
    struct Change {
        bool taken = true;
        bool tcp = true;
        std::uint16_t port = 0;
        std::uint32_t pid = 0;
    };
    const std::vector<Change>& changes() const noexcept { return changes_; }
    std::uint64_t changes_until() const noexcept { return changes_until_; }

    // Neither port of the frame can be held but by the sockets the tables listed.
    bool held_by_nobody(const OwnerKey& key) const;

private:
    struct Protocol {
        bool told = false;
        // Until the refresh of this number is applied, nothing of the protocol is settled.
        std::uint64_t unsure_until = 0;
        // Sockets by their kernel value, with the port each took.
        std::unordered_map<std::uint64_t, std::uint16_t> open;
        // Per port: sockets holding it (given back ones until their refresh).
        std::vector<std::uint32_t> held;
    };
    struct Closing {
        std::uint64_t until = 0;
        bool tcp = true;
        std::uint16_t port = 0;
    };

    Protocol& of(platform::SocketProtocol protocol) { return protocol == platform::SocketProtocol::Tcp ? tcp_ : udp_; }
    const Protocol& of(bool tcp) const { return tcp ? tcp_ : udp_; }

    std::shared_ptr<platform::ConnectOwners> source_;
    Protocol tcp_, udp_;
    std::deque<Closing> closing_;
    std::uint64_t applied_ = 0;
    std::uint64_t lost_ = 0;
    std::vector<platform::PortEvent> events_;
    std::vector<Change> changes_;
    std::uint64_t changes_until_ = 0;
};

}  // namespace corvantide::capture
