#include "capture/payload_classifier.hpp"

#include <array>
#include <cmath>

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

float payload_entropy(std::span<const std::uint8_t> payload) noexcept {
    if (payload.size() < 17) return 0.0F;
    // Four interleaved tallies keep runs of one byte value from stalling on the same counter.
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
    const float n = static_cast<float>(size);
    // Most byte values of one payload share a handful of counts: each count's term is computed
    // once, and the terms are still summed bin by bin in the same order, so the value is exact.
    constexpr std::uint32_t kMemo = 64;
    std::array<float, kMemo> terms;
    std::array<bool, kMemo> known{};
    float h = 0.0F;
    for (std::size_t b = 0; b < 256; ++b) {
        const std::uint32_t c = lanes[0][b] + lanes[1][b] + lanes[2][b] + lanes[3][b];
        if (c == 0) continue;
        float term;
        if (c < kMemo && known[c]) {
            term = terms[c];
        } else {
            const float p = static_cast<float>(c) / n;
            term = p * std::log2(p);
            if (c < kMemo) {
                terms[c] = term;
                known[c] = true;
            }
        }
        h -= term;
    }
    return h * 0.125F;
}

}  // namespace corvantide::capture
