#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "live_frames.hpp"
#include "platform/frame_source.hpp"
#include "threat_intel/store.hpp"

namespace corvantide::bench {

// Writes `frames` Ethernet frames of a workstation's usual mix to a classic PCAP file: TLS
// sessions on 443 (handshake-sized and full-sized encrypted records), plain HTTP, DNS queries and
// answers over UDP, a little QUIC-like UDP and IPv6 TCP, and ARP. Deterministic for a given seed.
// By default every TCP and QUIC packet takes a fresh ephemeral port (each is a new flow: the worst
// case for the flow table). With `sessions`, each peer keeps its TLS, HTTP and QUIC conversations
// on one local port for a while (about 200 packets each), opened by an outbound SYN, as a
// workstation's traffic is, and the IPv6 packets come from this machine (2001:db8::10) on one
// conversation per peer; DNS queries still take a fresh port each.
void write_traffic_mix(const std::string& path, std::size_t frames, unsigned seed = 1, bool sessions = false);

// A fresh directory "<prefix>-<pid>" under the system's temporary directory, removed with
// everything in it when the process exits.
std::filesystem::path make_work_dir(const std::string& prefix);

// Writes the mix of `frames` frames as "mix.pcap" (or "sessions.pcap" with `sessions`) in `dir`
// and returns its path.
std::string traffic_mix_file(const std::filesystem::path& dir, std::size_t frames, bool sessions = false);

// A capture file read into memory once, replayed from there as many times as asked: the capture
// loop then does only its own work, as with a live capture, where the kernel has already put the
// frames in a ring the loop reads without a copy.
class LoadedCapture {
public:
    explicit LoadedCapture(const std::string& path);
    // The frames `generate` emits, stamped 10 us apart, without a file between.
    explicit LoadedCapture(const std::function<void(const EmitFrame&)>& generate);
    std::size_t frames() const noexcept { return frames_.size(); }
    // A fresh source over the loaded frames, or over the first `limit` of them.
    std::unique_ptr<platform::FrameSource> source(std::size_t limit = static_cast<std::size_t>(-1)) const;

private:
    struct Frame {
        std::size_t offset;
        std::uint32_t length;
        std::int64_t ts_sec;
        std::uint32_t ts_usec;
    };
    std::vector<std::uint8_t> bytes_;
    std::vector<Frame> frames_;
    friend class LoadedSource;
};

// An indicator store of 50,000 entries: 45,000 single addresses in 185.0.0.0/8 and 5,000 /24
// ranges in 45.0.0.0/8, which the traffic mixes never reach (every lookup misses, as most do).
std::shared_ptr<threat_intel::IocStore> indicator_store();

// Reads every frame of a capture file through the same file source the capture loop opens, doing
// nothing with them: the reference the loop's cost is compared with. The number of frames read.
std::size_t read_every_frame(const std::string& path);

}  // namespace corvantide::bench
