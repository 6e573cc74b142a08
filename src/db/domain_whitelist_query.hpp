#pragma once

// The domain-whitelist lookup. Stored values are matched as suffixes with LIKE, so "%" and "_"
// inside a value act as wildcards and there is no label boundary: users rely on both.

#include <string>
#include <string_view>

namespace corvantide::db {

inline constexpr std::string_view kIsDomainWhitelistedSql =
    "SELECT 1 FROM whitelist WHERE type = 'domain' AND ? LIKE '%' || value";

// The bound parameter: trailing dots removed, ASCII lower case.
inline std::string whitelist_lookup_name(std::string_view name) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace corvantide::db
