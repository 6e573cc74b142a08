#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvantide::threat_intel {

enum class OrgClass : std::uint8_t { TrustedCorp = 0, CloudHyperscaler = 1 };

// "trusted_corp" / "cloud_hyperscaler".
std::string_view to_text(OrgClass value) noexcept;

// Sorts an ASN owner name into a class by the first built-in fragment it contains (trusted companies
// first, then cloud providers); the fragment returned is the built-in text itself.
std::optional<std::pair<OrgClass, std::string_view>> classify_org(std::optional<std::string_view> owner);

// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string unicode_lower(std::string_view text);

}  // namespace corvantide::threat_intel
