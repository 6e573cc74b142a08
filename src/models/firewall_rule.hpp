#pragma once

// One row of `firewall_rules`: a block the agent applied, kept as history after it is lifted.

#include <cstdint>
#include <optional>
#include <string>

namespace corvantide::models {

struct FirewallRule {
    std::int64_t id = 0;
    std::string target_type;   // "ip" or "program"
    std::string target_value;  // the address or executable path as given
    std::string action;        // "block" (the table also allows "allow")
    std::optional<std::string> reason;
    std::optional<std::string> applied_by;  // "api", "auto" or "user"
    std::string created_at;                 // time text of the latest recording
    std::optional<std::string> removed_at;  // none while active

    bool active() const noexcept { return !removed_at.has_value(); }

    friend bool operator==(const FirewallRule&, const FirewallRule&) = default;
};

}  // namespace corvantide::models
