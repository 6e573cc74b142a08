#include "live_frames.hpp"

#include <algorithm>

#include "frame_bytes.hpp"

namespace corvantide::bench {

namespace {

using Frame = LiveFrame;

constexpr std::uint32_t kHiddenScanners = 0xC613C800;  // 198.19.200.0
constexpr std::size_t kHiddenScanPorts = 20;

Frame packet(bool inbound, std::uint8_t proto, std::uint32_t remote, std::size_t l4) {
    // Outbound frames go the other way on the wire; both ends' addresses are fixed.
    Frame f = inbound ? Frame{0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1}
                      : Frame{0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
    put16(f, 0x0800);
    put_ipv4(f, proto, inbound ? remote : kAgent, inbound ? kAgent : remote, l4);
    return f;
}

void tcp(Frame& f, std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint8_t flags) {
    put16(f, sport);
    put16(f, dport);
    put32(f, seq);
    put32(f, 0);
    f.push_back(0x50);
    f.push_back(flags);
    put16(f, 65535);
    put16(f, 0);
    put16(f, 0);
}

void payload(Frame& f, std::size_t n, std::mt19937& rng) {
    for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<std::uint8_t>(rng()));
}

Frame tcp_frame(bool inbound, std::uint32_t remote, std::uint16_t remote_port, std::uint16_t local_port,
                std::uint8_t flags, std::size_t bytes, std::mt19937& rng) {
    Frame f = packet(inbound, 6, remote, 20 + bytes);
    if (inbound)
        tcp(f, remote_port, local_port, static_cast<std::uint32_t>(rng()), flags);
    else
        tcp(f, local_port, remote_port, static_cast<std::uint32_t>(rng()), flags);
    payload(f, bytes, rng);
    return f;
}

Frame udp_frame(std::uint32_t remote, std::uint16_t sport, std::uint16_t dport, std::size_t bytes, std::mt19937& rng) {
    Frame f = packet(true, 17, remote, 8 + bytes);
    put16(f, sport);
    put16(f, dport);
    put16(f, static_cast<std::uint16_t>(8 + bytes));
    put16(f, 0);
    payload(f, bytes, rng);
    return f;
}

std::uint16_t ephemeral(std::mt19937& rng) { return static_cast<std::uint16_t>(32768 + rng() % 28000); }

}  // namespace

// Conversations with one listening port: 256 open at a time, each a SYN, its answer, then data both
// ways (sizes of requests and of full segments) and a FIN; a finished one is replaced by a new peer.
void owned_frames(std::size_t frames, std::uint16_t port, std::mt19937& rng, const EmitFrame& emit) {
    struct Conversation {
        std::uint32_t peer;
        std::uint16_t peer_port;
        int step;
        int length;
    };
    std::vector<Conversation> open(256);
    std::uint32_t next_peer = 0;
    auto fresh = [&](Conversation& c) {
        c = {kPeers + 1 + (next_peer++ % 60000), ephemeral(rng), 0, 20 + static_cast<int>(rng() % 60)};
    };
    for (auto& c : open) fresh(c);
    for (std::size_t i = 0; i < frames; ++i) {
        Conversation& c = open[rng() % open.size()];
        if (c.step == 0) {
            emit(tcp_frame(true, c.peer, c.peer_port, port, 0x02, 0, rng));
        } else if (c.step == 1) {
            emit(tcp_frame(false, c.peer, c.peer_port, port, 0x12, 0, rng));
        } else if (c.step >= c.length) {
            emit(tcp_frame(true, c.peer, c.peer_port, port, 0x11, 0, rng));
            fresh(c);
            continue;
        } else {
            const bool inbound = rng() % 3 == 0;
            const std::size_t bytes = inbound ? 40 + rng() % 600 : (rng() % 4 == 0 ? 0 : 200 + rng() % 1260);
            emit(tcp_frame(inbound, c.peer, c.peer_port, port, bytes == 0 ? 0x10 : 0x18, bytes, rng));
        }
        ++c.step;
    }
}

// What reaches ports nobody listens on: 64 scanners walking the port range with SYNs, ACKs to random
// ports (backscatter), and UDP probes.
void unowned_frames(std::size_t frames, std::uint16_t avoid, std::mt19937& rng, const EmitFrame& emit) {
    std::vector<std::uint16_t> cursor(64);
    for (auto& c : cursor) c = static_cast<std::uint16_t>(1 + rng() % 65000);
    auto closed = [&](std::uint16_t p) { return p == 0 || p == avoid ? static_cast<std::uint16_t>(p + 1) : p; };
    for (std::size_t i = 0; i < frames; ++i) {
        const unsigned kind = rng() % 10;
        if (kind < 6) {
            const std::size_t s = rng() % cursor.size();
            const std::uint16_t p = closed(cursor[s]++);
            emit(tcp_frame(true, kPeers + 0x8000 + static_cast<std::uint32_t>(s), ephemeral(rng), p, 0x02, 0, rng));
        } else if (kind < 8) {
            emit(tcp_frame(true, kPeers + 0x9000 + rng() % 4096, ephemeral(rng),
                           closed(static_cast<std::uint16_t>(rng())), 0x10, 0, rng));
        } else {
            emit(udp_frame(kPeers + 0xA000 + rng() % 256, ephemeral(rng), closed(static_cast<std::uint16_t>(rng())),
                           16 + rng() % 200, rng));
        }
    }
}

// SYNs from `sources` spoofed addresses taken in turn, each with a fresh source port: every frame is
// a new flow.
void synflood_frames(std::size_t frames, std::uint16_t port, std::uint32_t sources, std::mt19937& rng,
                     const EmitFrame& emit) {
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint32_t source = kSpoofed + 1 + static_cast<std::uint32_t>(i % sources);
        emit(tcp_frame(true, source, ephemeral(rng), port, 0x02, 0, rng));
    }
}

// The SYN flood with one SYN of the scan every frames / 20 frames, so that at a million frames a
// second the whole scan lies within its 10-s window.
void hiddenscan_frames(std::size_t frames, std::uint16_t port, std::uint32_t sources, std::uint8_t scanner,
                       std::mt19937& rng, const EmitFrame& emit) {
    const std::size_t every = std::max<std::size_t>(frames / kHiddenScanPorts, 1);
    std::size_t scanned = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        if (i % every == every / 2 && scanned < kHiddenScanPorts) {
            emit(tcp_frame(true, kHiddenScanners + scanner, 40000, static_cast<std::uint16_t>(20 + scanned++), 0x02, 0,
                           rng));
            continue;
        }
        const std::uint32_t source = kSpoofed + 1 + static_cast<std::uint32_t>(i % sources);
        emit(tcp_frame(true, source, ephemeral(rng), port, 0x02, 0, rng));
    }
}

}  // namespace corvantide::bench
