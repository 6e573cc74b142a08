#pragma once

#include <array>
#include <string_view>

namespace corvantide::db {

// Every table and index of the store except the playbook and incident tables, which their own
// stores create. Idempotent: each statement is IF NOT EXISTS, and there is no transaction, so a
// failing statement leaves the ones before it applied.
extern const std::string_view kSchemaBatch;

// Columns added after the first layout; on an up-to-date database each one fails and is ignored.
inline constexpr std::array<std::string_view, 3> kMigrations{
    "ALTER TABLE connection_baseline ADD COLUMN binary_hash TEXT",
    "ALTER TABLE threat_alerts ADD COLUMN anomaly_score INTEGER DEFAULT 0",
    "ALTER TABLE threat_alerts ADD COLUMN baseline_known INTEGER DEFAULT 0",
};

}  // namespace corvantide::db
