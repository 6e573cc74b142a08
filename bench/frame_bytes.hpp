#pragma once

// Big-endian field writers for the benchmarks' hand-built frames.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvantide::bench {

inline void put16(std::vector<std::uint8_t>& f, std::uint16_t v) {
    f.push_back(static_cast<std::uint8_t>(v >> 8));
    f.push_back(static_cast<std::uint8_t>(v));
}

inline void put32(std::vector<std::uint8_t>& f, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(v >> s));
}

// An IPv4 header of 20 bytes carrying `l4` bytes, don't-fragment, TTL 64, its checksum left at 0.
inline void put_ipv4(std::vector<std::uint8_t>& f, std::uint8_t proto, std::uint32_t src, std::uint32_t dst,
                     std::size_t l4) {
    f.push_back(0x45);
    f.push_back(0);
    put16(f, static_cast<std::uint16_t>(20 + l4));
    put16(f, 0);
    put16(f, 0x4000);
    f.push_back(64);
    f.push_back(proto);
    put16(f, 0);
    put32(f, src);
    put32(f, dst);
}

}  // namespace corvantide::bench
