#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace corvantide::bench {

// Writes `frames` Ethernet frames of a workstation's usual mix to a classic PCAP file: TLS
// sessions on 443 (handshake-sized and full-sized encrypted records), plain HTTP, DNS queries and
// answers over UDP, a little QUIC-like UDP and IPv6 TCP, and ARP. Deterministic for a given seed.
void write_traffic_mix(const std::string& path, std::size_t frames, unsigned seed = 1);

// A fresh directory "<prefix>-<pid>" under the system's temporary directory.
std::filesystem::path make_work_dir(const std::string& prefix);

// Writes the mix of `frames` frames as "mix.pcap" in `dir` and returns its path.
std::string traffic_mix_file(const std::filesystem::path& dir, std::size_t frames);

}  // namespace corvantide::bench
