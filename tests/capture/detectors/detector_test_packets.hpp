/*
 * A test starts from the defaults or a factory, adjusts the packet with chained setters, and calls
 * fields() to get the PacketFields that the detectors take. Direction decides which end counts as
 * remote, so it has to be right before fields() runs. Time comes separately, from at(), and is
 * passed to the detector beside the packet.
 */
#pragma once

// Packet fields and instants for detector tests: a builder with sensible defaults and a clock
// that is only ever what the test says.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/detectors/detector_types.hpp"
#include "capture/detectors/net_address.hpp"

namespace corvantide::capture::detectors::testing {

// The hour keeps instants above the clock's zero even when a test steps back: at(-30) is still
// 3570 s after it.
inline Instant at(double seconds) {
    return Instant{} + std::chrono::hours(1) +
           std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

struct TestPacket {
    std::string src_ip = "203.0.113.5";
    std::string dst_ip = "192.168.1.10";
    std::uint16_t src_port = 40000;
    std::uint16_t dst_port = 22;
    DirectionCode direction = DirectionCode::Inbound;
    std::string protocol = "TCP";
    std::string process = "unknown";
    std::uint32_t pid = 0;
    std::uint64_t bytes = 40;
    std::vector<std::uint8_t> payload;

    // A packet from a remote host to this machine.
    static TestPacket inbound(std::string from, std::uint16_t sport, std::string to, std::uint16_t dport) {
        TestPacket p;
        p.src_ip = std::move(from);
        p.src_port = sport;
        p.dst_ip = std::move(to);
        p.dst_port = dport;
        p.direction = DirectionCode::Inbound;
        return p;
    }
    // A packet from this machine to a remote host.
    static TestPacket outbound(std::string from, std::uint16_t sport, std::string to, std::uint16_t dport) {
        // Reuses the inbound fill, so from stays the source; here that makes it the local end.
        TestPacket p = inbound(std::move(from), sport, std::move(to), dport);
        p.direction = DirectionCode::Outbound;
        return p;
    }

    // The setters return the same object for chaining. On a temporary, store the result by value,
    // since a reference would dangle after the statement.
    TestPacket& udp() {
        protocol = "UDP";
        return *this;
    }
    TestPacket& owner(std::string name, std::uint32_t id = 4242) {
        process = std::move(name);
        pid = id;
        return *this;
    }
    TestPacket& size(std::uint64_t b) {
        bytes = b;
        return *this;
    }
    TestPacket& text(std::string_view body) {
        payload.assign(body.begin(), body.end());
        return *this;
    }
    TestPacket& sport(std::uint16_t p) {
        src_port = p;
        return *this;
    }
    TestPacket& dport(std::uint16_t p) {
        dst_port = p;
        return *this;
    }
    // Leaves direction alone, so on an inbound packet the remote end is still the source.
    TestPacket& to(std::string ip, std::uint16_t port) {
        dst_ip = std::move(ip);
        dst_port = port;
        return *this;
    }

    PacketFields fields() const {
        PacketFields f;
        f.src_ip = src_ip;
        f.dst_ip = dst_ip;
        f.src_port = src_port;
        f.dst_port = dst_port;
        // Every direction other than Inbound takes the destination as the remote end.
        const bool in = direction == DirectionCode::Inbound;
        f.remote_ip = in ? std::string_view(src_ip) : std::string_view(dst_ip);
        f.remote_port = in ? src_port : dst_port;
        // The analysis fills the numbers from the same header bytes as the texts.
        f.src_v4 = parse_ipv4(src_ip).value_or(0);
        // Text that does not parse as IPv4 gives 0 here, while the text field keeps it.
        f.dst_v4 = parse_ipv4(dst_ip).value_or(0);
        f.remote_v4 = in ? f.src_v4 : f.dst_v4;
        f.direction = direction;
        f.protocol = protocol;
        f.process_name = process;
        f.pid = pid;
        f.bytes = bytes;
        f.payload = payload;
        return f;
    }
};

}  // namespace corvantide::capture::detectors::testing
