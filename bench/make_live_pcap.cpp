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

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "live_frames.hpp"

using namespace corvantide;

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
    const bench::EmitFrame emit = [&](bench::LiveFrame f) {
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
        bench::owned_frames(frames, port, rng, emit);
    else if (kind == "unowned")
        bench::unowned_frames(frames, port, rng, emit);
    else if (kind == "synflood")
        bench::synflood_frames(frames, port, sources, rng, emit);
    else if (kind == "hiddenscan")
        bench::hiddenscan_frames(frames, port, sources,
                                 static_cast<std::uint8_t>(argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 200), rng,
                                 emit);
    else {
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        rc = 2;
    }
    pcap_dump_close(out);
    pcap_close(dead);
    return rc;
}
