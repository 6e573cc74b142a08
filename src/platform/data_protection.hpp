#pragma once

// Protection of secrets at rest for the user the agent runs as. A protected value is text:
// "enc:v1:" followed by base64 of nonce | ciphertext | tag (AES-256-GCM under a per-user key).
// A stored value without that prefix is a secret an earlier run kept in clear.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvantide::platform {

inline constexpr std::string_view kProtectedPrefix = "enc:v1:";

class DataProtection {
public:
    virtual ~DataProtection() = default;
    // The at-rest text of `plain`.
    virtual core::Result<std::string> protect(std::string_view plain) = 0;
    // The plain value of a protected text; fails when it is not ours, damaged or the key is gone.
    virtual core::Result<std::string> unprotect(std::string_view protected_text) = 0;
};

bool is_protected(std::string_view stored) noexcept;

// A stored secret as the program uses it: an unprefixed value as it stands; a protected one
// opened; one that cannot be opened is no secret at all, with one WARN line naming `what` but
// never showing the value.
std::optional<std::string> read_stored_secret(DataProtection& protection, std::optional<std::string_view> stored,
                                              std::string_view what);

// The user's own protection: the key lives in `key_dir`/secret.key (mode 0600, directory 0700),
// created on the first protect.
std::shared_ptr<DataProtection> make_user_data_protection(std::filesystem::path key_dir);

// $XDG_CONFIG_HOME/corvantide, or ~/.config/corvantide; empty when neither is known.
std::filesystem::path default_secret_dir();

}  // namespace corvantide::platform
