#pragma once

#include <cstddef>
#include <cstdint>

namespace corvantide::core {

// Spreads every bit of a 64-bit value over the result (the finaliser of MurmurHash3). std::hash of
// an integer is the integer itself, which would leave keys that differ only in high bits in one
// bucket or shard.
constexpr std::size_t mix_bits(std::uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
}

}  // namespace corvantide::core
