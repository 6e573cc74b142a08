#include "core/data_protection.hpp"

#include "core/log.hpp"

namespace corvantide::core {

bool is_protected(std::string_view stored) noexcept { return stored.starts_with(kProtectedPrefix); }

std::optional<std::string> read_stored_secret(DataProtection& protection, std::optional<std::string_view> stored,
                                              std::string_view what) {
    if (!stored) return std::nullopt;
    if (!is_protected(*stored)) return std::string(*stored);
    auto plain = protection.unprotect(*stored);
    if (!plain) {
        // Sending the protected text in place of the secret would be wrong; go on without one.
        CVT_WARN("corvantide_agent", "⚠️ {} protégée illisible ({}): ignorée", what, plain.error().message());
        return std::nullopt;
    }
    return std::move(*plain);
}

}  // namespace corvantide::core
