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
    std::array<std::uint32_t, 256> counts{};
    for (std::uint8_t b : payload) ++counts[b];
    const float n = static_cast<float>(payload.size());
    float h = 0.0F;
    for (std::uint32_t c : counts) {
        if (c == 0) continue;
        const float p = static_cast<float>(c) / n;
        h -= p * std::log2(p);
    }
    return h * 0.125F;
}

}  // namespace corvantide::capture
