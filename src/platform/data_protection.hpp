#pragma once

// The running user's own protection of secrets at rest (AES-256-GCM under a per-user key file).

#include <filesystem>
#include <memory>

#include "core/data_protection.hpp"

namespace corvantide::platform {

// The key lives in `key_dir`/secret.key (mode 0600, directory 0700), created on the first protect.
std::shared_ptr<core::DataProtection> make_user_data_protection(std::filesystem::path key_dir);

// $XDG_CONFIG_HOME/corvantide, or ~/.config/corvantide; empty when neither is known.
std::filesystem::path default_secret_dir();

}  // namespace corvantide::platform
