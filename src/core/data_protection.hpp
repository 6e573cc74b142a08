#pragma once

// Protection of secrets at rest for the user the agent runs as. A protected value is text:
// "enc:v1:" followed by base64 of nonce | ciphertext | tag (AES-256-GCM under a per-user key).
// A stored value without that prefix is a secret an earlier run kept in clear. The platform layer
// supplies the implementation; the database only needs the interface.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvantide::core {

inline constexpr std::string_view kProtectedPrefix = "enc:v1:";

class DataProtection {
public:
    virtual ~DataProtection() = default;
    // The at-rest text of `plain`.
    virtual Result<std::string> protect(std::string_view plain) = 0;
    // The plain value of a protected text; fails when it is not ours, damaged or the key is gone.
    virtual Result<std::string> unprotect(std::string_view protected_text) = 0;
};

bool is_protected(std::string_view stored) noexcept;

// A stored secret as the program uses it: an unprefixed value as it stands; a protected one
// opened; one that cannot be opened is no secret at all, with one WARN line naming `what` but
// never showing the value.
std::optional<std::string> read_stored_secret(DataProtection& protection, std::optional<std::string_view> stored,
                                              std::string_view what);

}  // namespace corvantide::core
