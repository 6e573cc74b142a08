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
        if (!p.told) continue;
        p.ports.assign(kPorts, {});
    }
}

bool PortClaims::take(const OwnerRefresher& refresher) {
    if (!active()) return false;
    events_.clear();
    const std::uint64_t lost = source_->take_port_events(events_);
    // Read after the events: the next refresh to begin reads the tables after all of them.
    const std::uint64_t next = refresher.begun() + 1;
    bool unsure = false;
    if (lost != lost_) {
        lost_ = lost;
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
                    closing_.push_back({next, e.protocol == platform::SocketProtocol::Tcp, it->second});
                    it->second = e.local_port;
                }
                ++p.ports[e.local_port].held;
                p.ports[e.local_port].taken_until = next;
                p.taken_until = std::max(p.taken_until, next);
                break;
            }
            case platform::PortEvent::Kind::Close: {
                const auto it = p.open.find(e.socket);
                // A socket older than the events, or one that never took a port: the tables know.
                if (it == p.open.end()) break;
                closing_.push_back({next, e.protocol == platform::SocketProtocol::Tcp, it->second});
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
    if (number <= applied_) return;
    applied_ = number;
    // Given back in the order told, so the oldest end first.
    while (!closing_.empty() && closing_.front().until <= applied_) {
        Protocol& p = closing_.front().tcp ? tcp_ : udp_;
        --p.ports[closing_.front().port].held;
        closing_.pop_front();
    }
}

bool PortClaims::held_by_nobody(const OwnerKey& key) const {
    const Protocol& p = of(key.tcp);
    if (!p.told || p.unsure_until > applied_) return false;
    return p.ports[key.ends.src_port].held == 0 && p.ports[key.ends.dst_port].held == 0;
}

bool PortClaims::retaken(const OwnerKey& key) const {
    const Protocol& p = of(key.tcp);
    if (!p.told || p.taken_until <= applied_) return false;
    return p.ports[key.ends.src_port].taken_until > applied_ || p.ports[key.ends.dst_port].taken_until > applied_;
}

}  // namespace corvantide::capture
