#pragma once

// A payload's class judged by its entropy, shared by the traffic aggregates and the behaviour signatures.

#include <cstdint>
#include <span>
#include <string_view>

namespace corvantide::models {

// What kind of data a payload carries, judged by its entropy.
enum class PayloadDataType : std::uint8_t { Text, Structured, Compressed, EncryptedOrRandom };

// "text/plain", "structured", "compressed", "encrypted/random"
std::string_view payload_data_type_text(PayloadDataType type) noexcept;

// Entropy per byte divided by 8 (0..1): below 0.3 text, below 0.6 structured, below 0.8 compressed,
// otherwise encrypted or random. A value that is not a number is taken as encrypted or random.
PayloadDataType classify_payload(float entropy) noexcept;

// Shannon entropy of the payload's bytes in bits per byte, divided by 8; 0 for payloads shorter
// than 17 bytes, which are too short to say anything.
float payload_entropy(std::span<const std::uint8_t> payload) noexcept;

}  // namespace corvantide::models
