/*
 * Keeps, per protocol, a count of sockets on each local port, fed by the source's port events.
 * Taking events raises counts at once, but a port given back is only queued; applying a refresh of
 * a high enough number lowers its count. The port query reads those counts and answers false while
 * the protocol is unsure.
 */
#include "capture/port_claims.hpp"

#include <algorithm>

#include "capture/owner_gate.hpp"

namespace corvantide::capture {

namespace {
constexpr std::size_t kPorts = 65536;
}

PortClaims::PortClaims(std::shared_ptr<platform::ConnectOwners> source) : source_(std::move(source)) {
    if (!source_) return;
    for (auto protocol : {platform::SocketProtocol::Tcp, platform::SocketProtocol::Udp}) {
        Protocol& p = of(protocol);
        p.told = source_->tells_ports(protocol);
        // An untold protocol keeps an empty table, so told must be checked before held is indexed.
        if (!p.told) continue;
        p.held.assign(kPorts, 0);
    }
}

bool PortClaims::take(const OwnerRefresher& refresher) {
    if (!active()) return false;
    events_.clear();
    changes_.clear();
    const std::uint64_t lost = source_->take_port_events(events_);
    // Read after the events: the next refresh to begin reads the tables after all of them.
    const std::uint64_t next = refresher.begun() + 1;
    // With 4 refreshes begun, this is 5: refresh 4 may have read the tables before these events.
    changes_until_ = next;
    bool unsure = false;
    if (lost != lost_) {
        lost_ = lost;
        // The loss count names no protocol, so both become unsure.
        for (Protocol* p : {&tcp_, &udp_}) p->unsure_until = next;
        unsure = true;
    }
    for (const auto& e : events_) {
        Protocol& p = of(e.protocol);
        if (!p.told) continue;
        switch (e.kind) {
            case platform::PortEvent::Kind::Open: {
                auto [it, inserted] = p.open.try_emplace(e.socket, e.local_port);
                if (!inserted) {
                    // A socket told again (a reconnect after a failed connect): its new port only.
                    if (it->second == e.local_port) break;
                    // A socket moving from port 40000 to 40001 counts on both until refresh next
                    // is applied; then 40000 loses its count.
                    closing_.push_back({next, e.protocol == platform::SocketProtocol::Tcp, it->second});
                    changes_.push_back({false, e.protocol == platform::SocketProtocol::Tcp, it->second, 0});
                    it->second = e.local_port;
                }
                changes_.push_back({true, e.protocol == platform::SocketProtocol::Tcp, e.local_port, e.pid});
                ++p.held[e.local_port];
                break;
            }
            case platform::PortEvent::Kind::Close: {
                const auto it = p.open.find(e.socket);
                // A socket older than the events, or one that never took a port: the tables know.
                if (it == p.open.end()) break;
                // The count stays up here; applied() lowers it, once for each increment made at
                // Open.
                closing_.push_back({next, e.protocol == platform::SocketProtocol::Tcp, it->second});
                changes_.push_back({false, e.protocol == platform::SocketProtocol::Tcp, it->second, 0});
                p.open.erase(it);
                break;
            }
            case platform::PortEvent::Kind::Unsure:
                p.unsure_until = next;
                unsure = true;
                break;
        }
    }
    return unsure;
}

void PortClaims::applied(std::uint64_t number) {
    // A repeated or older number changes nothing, so applied_ never goes back.
    if (number <= applied_) return;
    applied_ = number;
    // Given back in the order told, so the oldest end first.
    while (!closing_.empty() && closing_.front().until <= applied_) {
        Protocol& p = closing_.front().tcp ? tcp_ : udp_;
        --p.held[closing_.front().port];
        closing_.pop_front();
    }
}

bool PortClaims::held_by_nobody(const OwnerKey& key) const {
    const Protocol& p = of(key.tcp);
    if (!p.told || p.unsure_until > applied_) return false;
    // Either end may be the local one, so both counts must be zero.
    return p.held[key.ends.src_port] == 0 && p.held[key.ends.dst_port] == 0;
}

}  // namespace corvantide::capture
