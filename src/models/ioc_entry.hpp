#pragma once

// One indicator of compromise: the in-memory form of a `threat_intel` row.

#include <cstdint>
#include <optional>
#include <string>

#include "models/enums.hpp"

namespace corvantide::models {

struct IocEntry {
    std::string ip_or_cidr;  // as received or stored; texts that are not IPv4 addresses/networks never match
    ThreatCategory category = ThreatCategory::Unknown;
    Severity severity = Severity::Medium;
    std::optional<std::string> threat_name;
    std::optional<std::string> description;
    std::string source;
    std::uint8_t confidence = 50;
    std::optional<std::string> actor;
    std::optional<std::string> report_url;

    friend bool operator==(const IocEntry&, const IocEntry&) = default;
};

}  // namespace corvantide::models
