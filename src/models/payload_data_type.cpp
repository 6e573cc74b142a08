#include "models/payload_data_type.hpp"

#include <array>
#include <cmath>
#include <cstring>

namespace corvantide::models {

std::string_view payload_data_type_text(PayloadDataType type) noexcept {
    switch (type) {
        case PayloadDataType::Text: return "text/plain";
        case PayloadDataType::Structured: return "structured";
        case PayloadDataType::Compressed: return "compressed";
        case PayloadDataType::EncryptedOrRandom: return "encrypted/random";
    }
    return "encrypted/random";
}

PayloadDataType classify_payload(float entropy) noexcept {
    if (entropy < 0.3F) return PayloadDataType::Text;
    if (entropy < 0.6F) return PayloadDataType::Structured;
    if (entropy < 0.8F) return PayloadDataType::Compressed;
    return PayloadDataType::EncryptedOrRandom;
}

namespace {

// The entropy of a histogram with counts c summing to n is (n*log2(n) - sum c*log2(c)) / n. The
// terms c*log2(c) come from a table in fixed point (40 fraction bits) for the counts a frame can
// hold: integer sums are exact and order-free, need no logarithm per bin and no long chain of
// dependent float additions, and an all-one-value payload cancels to exactly 0.
constexpr std::size_t kTableSize = 2048;
constexpr double kFixedOne = 0x1p40;

struct XLogXTable {
    // c*log2(c) in units of 2^-40; 0 for c = 0 and c = 1.
    std::uint64_t term[kTableSize];
    // term[c + 1] - term[c], for adding a byte to a bin that holds c (c < 256).
    std::uint64_t step[256];
    XLogXTable() noexcept {
        for (std::size_t c = 0; c < kTableSize; ++c) {
            const long double x = static_cast<long double>(c);
            term[c] = c < 2 ? 0 : static_cast<std::uint64_t>(std::llround(x * std::log2(x) * 0x1p40L));
        }
        for (std::size_t c = 0; c < 256; ++c) step[c] = term[c + 1] - term[c];
    }
};

const XLogXTable& xlogx_table() noexcept {
    static const XLogXTable table;
    return table;
}

// c*log2(c) in the table's units, for any count up to 0xFFFF (whose sum stays below 2^61).
std::uint64_t xlogx_fixed(std::uint32_t c, const std::uint64_t* term) noexcept {
    if (c < kTableSize) [[likely]]
        return term[c];
    const double x = static_cast<double>(c);
    return static_cast<std::uint64_t>(std::llround(x * std::log2(x) * kFixedOne));
}

// Entropy in bits per byte, divided by 8, of a histogram of n bytes (at most 0xFFFF) whose terms
// c*log2(c) sum to `sum`. n*log2(n) exceeds that sum by at least 2^40 units unless one value fills
// the histogram, far more than the rounding of the terms, so the difference never wraps.
float finish(std::uint64_t sum, std::size_t n, const std::uint64_t* term) noexcept {
    const auto excess = static_cast<std::int64_t>(xlogx_fixed(static_cast<std::uint32_t>(n), term) - sum);
    const double bits = static_cast<double>(excess) / (static_cast<double>(n) * kFixedOne);
    return static_cast<float>(bits * 0.125);
}

// Up to 255 bytes: 8-bit counters, and the sum grows with each byte by the step from the bin's
// old count to its new one, so there is no pass over all 256 bins.
float short_payload_entropy(const std::uint8_t* bytes, std::size_t n) noexcept {
    const XLogXTable& table = xlogx_table();
    alignas(16) std::uint8_t counts[256] = {};
    std::uint64_t s0 = 0;
    std::uint64_t s1 = 0;
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        s0 += table.step[counts[bytes[i]]++];
        s1 += table.step[counts[bytes[i + 1]]++];
    }
    if (i < n) s0 += table.step[counts[bytes[i]]++];
    return finish(s0 + s1, n, table.term);
}

// Up to 0xFFFF bytes: two interleaved 32-bit tallies fed from 8-byte loads (runs of one byte value
// alternate between them; a 16-bit increment costs more than a 32-bit one here), then one pass
// over the bins that adds the two tallies and sums their terms with two accumulators.
float frame_payload_entropy(const std::uint8_t* bytes, std::size_t n) noexcept {
    alignas(64) std::uint32_t lanes[2][256] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, bytes + i, sizeof w);
        ++lanes[0][w & 0xFF];
        ++lanes[1][(w >> 8) & 0xFF];
        ++lanes[0][(w >> 16) & 0xFF];
        ++lanes[1][(w >> 24) & 0xFF];
        ++lanes[0][(w >> 32) & 0xFF];
        ++lanes[1][(w >> 40) & 0xFF];
        ++lanes[0][(w >> 48) & 0xFF];
        ++lanes[1][w >> 56];
    }
    for (; i < n; ++i) ++lanes[0][bytes[i]];

    const std::uint64_t* term = xlogx_table().term;
    std::uint64_t s0 = 0;
    std::uint64_t s1 = 0;
    if (n < kTableSize) {  // no count can leave the table
        for (std::size_t b = 0; b < 256; b += 2) {
            s0 += term[lanes[0][b] + lanes[1][b]];
            s1 += term[lanes[0][b + 1] + lanes[1][b + 1]];
        }
    } else {
        for (std::size_t b = 0; b < 256; b += 2) {
            s0 += xlogx_fixed(lanes[0][b] + lanes[1][b], term);
            s1 += xlogx_fixed(lanes[0][b + 1] + lanes[1][b + 1], term);
        }
    }
    return finish(s0 + s1, n, term);
}

// Longer than any frame: word-sized tallies and a floating-point sum, which cannot overflow.
float long_payload_entropy(std::span<const std::uint8_t> payload) noexcept {
    std::array<std::size_t, 256> counts{};
    for (const std::uint8_t byte : payload) ++counts[byte];
    const std::size_t size = payload.size();
    const std::uint64_t* term = xlogx_table().term;
    double sum = 0.0;
    for (const std::size_t c : counts) {
        if (c == size) return 0.0F;  // one value only
        if (c < kTableSize) {
            sum += static_cast<double>(term[c]) / kFixedOne;
        } else {
            const double x = static_cast<double>(c);
            sum += x * std::log2(x);
        }
    }
    const double n = static_cast<double>(size);
    return static_cast<float>((std::log2(n) - sum / n) * 0.125);
}

}  // namespace

float payload_entropy(std::span<const std::uint8_t> payload) noexcept {
    const std::size_t size = payload.size();
    if (size < 17) return 0.0F;
    if (size <= 255) return short_payload_entropy(payload.data(), size);
    if (size <= 0xFFFF) return frame_payload_entropy(payload.data(), size);
    return long_payload_entropy(payload);
}

}  // namespace corvantide::models
