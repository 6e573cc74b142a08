#pragma once

// Table `threat_intel`: the indicators the feeds delivered, read back whole.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "models/enums.hpp"

namespace corvantide::db {

// One stored indicator with the fields threat intelligence keeps in memory.
struct StoredIoc {
    std::string ip_or_cidr;
    models::ThreatCategory category = models::ThreatCategory::Unknown;
    models::Severity severity = models::Severity::Medium;
    std::optional<std::string> threat_name;
    std::optional<std::string> description;
    std::string source;
    std::uint8_t confidence = 0;
    std::optional<std::string> actor;
    std::optional<std::string> report_url;

    friend bool operator==(const StoredIoc&, const StoredIoc&) = default;
};

// Never rejects a row: a NULL or mistyped column takes its fallback (empty text, `unknown`,
// "medium", none, confidence 0; an integer confidence keeps its low 8 bits).
StoredIoc stored_ioc_from_row(const Row& row);

// Every row in table order (rowid: first insertion), or the query's error.
boost::asio::awaitable<core::Result<std::vector<StoredIoc>>> load_threat_intel(Database& db);

}  // namespace corvantide::db
