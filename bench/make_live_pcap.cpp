// Writes the captures that bench/live_capture.sh replays onto a veth pair towards a running agent.
//
//   make_live_pcap <file.pcap> owned    <frames> <port>            TCP conversations with a listening port
//   make_live_pcap <file.pcap> unowned  <frames> <port-to-avoid>   scans, probes and UDP to ports no socket owns
//   make_live_pcap <file.pcap> synflood <frames> <port> <sources>  SYNs from <sources> spoofed addresses
//   make_live_pcap <file.pcap> hiddenscan <frames> <port> <sources> [n]
//                                        the same flood with a 20-port scan from 198.19.200.<n> inside it
//                                        (200 by default; another n for each run, so that the alert of
//                                        one run is not a duplicate of the last one's)
//
// The agent's side is 198.18.0.1 with the hardware address 02:00:00:00:00:02; the far ends are in
// 198.19.0.0/16 (conversations, scanners) or 11.0.0.0/8 (spoofed sources), addresses the agent's
// namespace has no route to, so the kernel answers nothing and the wire carries exactly the replay.
// Checksums are left at 0 for the same reason: the receiving kernel drops the packets after the
// capture sockets have seen them. Deterministic.

#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Frame = std::vector<std::uint8_t>;

constexpr std::uint32_t kAgent = 0xC6120001;    // 198.18.0.1
constexpr std::uint32_t kPeers = 0xC6130000;    // 198.19.0.0/16
constexpr std::uint32_t kSpoofed = 0x0B000000;  // 11.0.0.0/8

void put16(Frame& f, std::uint16_t v) {
    f.push_back(static_cast<std::uint8_t>(v >> 8));
    f.push_back(static_cast<std::uint8_t>(v));
}
void put32(Frame& f, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(v >> s));
}

Frame packet(bool inbound, std::uint8_t proto, std::uint32_t remote, std::size_t l4) {
    // Outbound frames go the other way on the wire; both ends' addresses are fixed.
    Frame f = inbound ? Frame{0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1}
                      : Frame{0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
    put16(f, 0x0800);
    f.push_back(0x45);
    f.push_back(0);
    put16(f, static_cast<std::uint16_t>(20 + l4));
    put16(f, 0);
    put16(f, 0x4000);
    f.push_back(64);
    f.push_back(proto);
    put16(f, 0);
    put32(f, inbound ? remote : kAgent);
    put32(f, inbound ? kAgent : remote);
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

// Conversations with one listening port: 256 open at a time, each a SYN, its answer, then data both
// ways (sizes of requests and of full segments) and a FIN; a finished one is replaced by a new peer.
void owned(std::size_t frames, std::uint16_t port, std::mt19937& rng, const auto& emit) {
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
void unowned(std::size_t frames, std::uint16_t avoid, std::mt19937& rng, const auto& emit) {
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
void synflood(std::size_t frames, std::uint16_t port, std::uint32_t sources, std::mt19937& rng, const auto& emit) {
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint32_t source = kSpoofed + 1 + static_cast<std::uint32_t>(i % sources);
        emit(tcp_frame(true, source, ephemeral(rng), port, 0x02, 0, rng));
    }
}

// The scanner hidden in the flood, 198.19.200.<n>: 20 closed ports in one walk through the capture.
constexpr std::uint32_t kHiddenScanners = 0xC613C800;  // 198.19.200.0
constexpr std::size_t kHiddenScanPorts = 20;

// The SYN flood with one SYN of the scan every frames / 20 frames, so that at a million frames a
// second the whole scan lies within its 10-s window.
void hiddenscan(std::size_t frames, std::uint16_t port, std::uint32_t sources, std::uint8_t scanner, std::mt19937& rng,
                const auto& emit) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <file.pcap> owned|unowned|synflood|hiddenscan <frames> <port> [sources]\n",
                     argv[0]);
        return 2;
    }
    const std::string kind = argv[2];
    const std::size_t frames = std::strtoull(argv[3], nullptr, 10);
    const auto port = static_cast<std::uint16_t>(std::strtoul(argv[4], nullptr, 10));
    const auto sources = static_cast<std::uint32_t>(argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 1000000);
    if (frames == 0 || port == 0 || sources == 0 || sources > 0xFFFFFF) {
        std::fprintf(stderr, "frames, port and sources (at most 16777215) must be positive\n");
        return 2;
    }

    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* out = pcap_dump_open(dead, argv[1]);
    if (out == nullptr) {
        std::fprintf(stderr, "%s\n", pcap_geterr(dead));
        pcap_close(dead);
        return 1;
    }
    std::uint64_t usec = 0;
    const auto emit = [&](Frame f) {
        if (f.size() < 60) f.resize(60, 0);
        pcap_pkthdr h{};
        usec += 10;
        h.ts.tv_sec = static_cast<time_t>(1700000000 + usec / 1000000);
        h.ts.tv_usec = static_cast<suseconds_t>(usec % 1000000);
        h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
        pcap_dump(reinterpret_cast<u_char*>(out), &h, f.data());
    };
    std::mt19937 rng(7);
    int rc = 0;
    if (kind == "owned")
        owned(frames, port, rng, emit);
    else if (kind == "unowned")
        unowned(frames, port, rng, emit);
    else if (kind == "synflood")
        synflood(frames, port, sources, rng, emit);
    else if (kind == "hiddenscan")
        hiddenscan(frames, port, sources,
                   static_cast<std::uint8_t>(argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 200), rng, emit);
    else {
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        rc = 2;
    }
    pcap_dump_close(out);
    pcap_close(dead);
    return rc;
}
