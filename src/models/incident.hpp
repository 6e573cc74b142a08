#pragma once

// One correlated incident, a row of `incidents`, and the API's JSON value of a list of them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "json/value.hpp"

namespace corvantide::models {

struct Incident {
    std::optional<std::int64_t> id;  // none until stored
    std::string src_ip;
    std::string first_seen;  // time texts, answered exactly as stored
    std::string last_seen;
    std::int32_t alert_count = 0;
    std::string categories;
    std::string max_severity;
    std::optional<std::string> country_code;
    bool is_vpn = false;
    std::optional<std::string> vpn_provider;
    std::string status;
    std::optional<std::string> notes;

    friend bool operator==(const Incident&, const Incident&) = default;
};

// An array with one object per incident, in list order; each object's keys sorted.
json::Value to_json_value(std::span<const Incident> incidents);

}  // namespace corvantide::models
