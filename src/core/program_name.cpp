/*
 * Compares program names through trimmed views, without copying either.
 */
#include "core/program_name.hpp"

#include <algorithm>

namespace corvantide::core {

bool same_program_name(std::string_view a, std::string_view b) noexcept {
    a = without_exe_suffix(a);
    b = without_exe_suffix(b);
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Sizes are compared first: std::equal reads as many characters from b as a holds.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace corvantide::core
