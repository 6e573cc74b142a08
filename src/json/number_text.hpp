#pragma once

// Number texts of the JSON writer. Every function writes into a caller's buffer of at least
// kNumberBufferSize bytes and returns the number of bytes written; nothing allocates.

#include <cstddef>
#include <cstdint>

namespace corvantide::json {

inline constexpr std::size_t kNumberBufferSize = 32;

std::size_t format_u64(char* out, std::uint64_t value) noexcept;
std::size_t format_i64(char* out, std::int64_t value) noexcept;

// Shortest text that reads back to the same value at the value's own width, laid out
// positionally inside a width-dependent exponent range ("1.0", "0.00001", "100.0") and in
// exponent form outside it ("1e+16", "1.5e-7"). Not-finite values give "null".
std::size_t format_f64(char* out, double value) noexcept;
std::size_t format_f32(char* out, float value) noexcept;

}  // namespace corvantide::json
