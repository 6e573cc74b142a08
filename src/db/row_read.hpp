#pragma once

// Reading result columns by name with a fallback: a column that is missing, NULL or of another
// storage class than the one asked for reads as "absent", and each reader says what that gives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace corvantide::db {

inline std::optional<std::string> column_text(const Row& row, std::string_view name) {
    const Value* v = row.get(name);
    if (v == nullptr || v->as_text() == nullptr) return std::nullopt;
    return *v->as_text();
}

inline std::optional<std::int64_t> column_int(const Row& row, std::string_view name) {
    const Value* v = row.get(name);
    if (v == nullptr || v->as_int() == nullptr) return std::nullopt;
    return *v->as_int();
}

}  // namespace corvantide::db
