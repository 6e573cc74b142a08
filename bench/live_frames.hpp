#pragma once

// The frames of the live-capture captures (bench/make_live_pcap.cpp writes them to files) and of
// the analysis benchmark's flood, which replays the same frames from memory. Frames are Ethernet
// from the agent's side 198.18.0.1 (hardware address 02:00:00:00:00:02) to far ends in
// 198.19.0.0/16 (conversations, scanners) or 11.0.0.0/8 (spoofed sources), with checksums left at
// 0. Each generator draws from `rng` only, so a seed gives the same frames every time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace corvantide::bench {

using LiveFrame = std::vector<std::uint8_t>;
using EmitFrame = std::function<void(LiveFrame)>;

inline constexpr std::uint32_t kAgent = 0xC6120001;    // 198.18.0.1
inline constexpr std::uint32_t kPeers = 0xC6130000;    // 198.19.0.0/16
inline constexpr std::uint32_t kSpoofed = 0x0B000000;  // 11.0.0.0/8

// Conversations with one listening port: 256 open at a time, each a SYN, its answer, then data both
// ways and a FIN; a finished one is replaced by a new peer.
void owned_frames(std::size_t frames, std::uint16_t port, std::mt19937& rng, const EmitFrame& emit);

// What reaches ports nobody listens on: scanners walking the port range with SYNs, ACKs to random
// ports (backscatter), and UDP probes; none to `avoid`.
void unowned_frames(std::size_t frames, std::uint16_t avoid, std::mt19937& rng, const EmitFrame& emit);

// SYNs to `port` from `sources` spoofed addresses taken in turn, each with a fresh source port:
// every frame is a new flow.
void synflood_frames(std::size_t frames, std::uint16_t port, std::uint32_t sources, std::mt19937& rng,
                     const EmitFrame& emit);

// The same flood with a 20-port scan from 198.19.200.<scanner> inside it: one SYN of the scan every
// frames / 20 frames, so that at a million frames a second the whole scan lies within its 10-s
// window.
void hiddenscan_frames(std::size_t frames, std::uint16_t port, std::uint32_t sources, std::uint8_t scanner,
                       std::mt19937& rng, const EmitFrame& emit);

}  // namespace corvantide::bench
