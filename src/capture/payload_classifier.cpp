#include "capture/payload_classifier.hpp"

#include <array>
#include <cmath>
#include <cstring>

namespace corvantide::capture {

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

// The reference tally, for payloads too long for 16-bit counters.
float entropy_of_counts(const std::uint32_t* counts, float n) noexcept {
    float h = 0.0F;
    for (std::size_t b = 0; b < 256; ++b) {
        const std::uint32_t c = counts[b];
        if (c == 0) continue;
        const float p = static_cast<float>(c) / n;
        h -= p * std::log2(p);
    }
    return h;
}

float long_payload_entropy(std::span<const std::uint8_t> payload) noexcept {
    std::array<std::array<std::uint32_t, 256>, 4> lanes{};
    const std::size_t size = payload.size();
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        ++lanes[0][payload[i]];
        ++lanes[1][payload[i + 1]];
        ++lanes[2][payload[i + 2]];
        ++lanes[3][payload[i + 3]];
    }
    for (; i < size; ++i) ++lanes[0][payload[i]];
    std::array<std::uint32_t, 256> counts;
    for (std::size_t b = 0; b < 256; ++b) counts[b] = lanes[0][b] + lanes[1][b] + lanes[2][b] + lanes[3][b];
    return entropy_of_counts(counts.data(), static_cast<float>(size));
}

}  // namespace

float payload_entropy(std::span<const std::uint8_t> payload) noexcept {
    const std::size_t size = payload.size();
    if (size < 17) return 0.0F;
    if (size > 0xFFFF) return long_payload_entropy(payload) * 0.125F;
    // Two interleaved 16-bit tallies (a frame's payload always fits): a quarter of the memory to
    // clear that four 32-bit ones took, and runs of one byte value still alternate counters.
    alignas(16) std::uint16_t lanes[2][256] = {};
    std::size_t i = 0;
    for (; i + 2 <= size; i += 2) {
        ++lanes[0][payload[i]];
        ++lanes[1][payload[i + 1]];
    }
    if (i < size) ++lanes[0][payload[i]];
    alignas(16) std::uint16_t counts[256];
    for (std::size_t b = 0; b < 256; ++b) counts[b] = static_cast<std::uint16_t>(lanes[0][b] + lanes[1][b]);

    const float n = static_cast<float>(size);
    // Most byte values of one payload share a handful of counts: each count's term is computed
    // once. Bins are visited in ascending order and summed one by one, as a plain loop over all
    // 256 would, so the value is exactly the same; empty groups of four bins are skipped whole.
    constexpr std::uint32_t kMemo = 64;
    float terms[kMemo];
    std::uint64_t known = 0;
    float h = 0.0F;
    for (std::size_t w = 0; w < 256; w += 4) {
        std::uint64_t group;
        std::memcpy(&group, &counts[w], sizeof group);
        if (group == 0) continue;
        for (std::size_t b = w; b < w + 4; ++b) {
            const std::uint32_t c = counts[b];
            if (c == 0) continue;
            float term;
            if (c < kMemo && (known >> c & 1U) != 0) {
                term = terms[c];
            } else {
                const float p = static_cast<float>(c) / n;
                term = p * std::log2(p);
                if (c < kMemo) {
                    terms[c] = term;
                    known |= std::uint64_t{1} << c;
                }
            }
            h -= term;
        }
    }
    return h * 0.125F;
}

}  // namespace corvantide::capture
