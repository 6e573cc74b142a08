#pragma once

// The agent's firewall rules through the command lines of the Windows tools: rule names, the add and
// delete commands of `netsh advfirewall`, and the PowerShell listings of rules and profiles read back
// from their JSON. Every function here blocks until the backend has answered.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/firewall_backend.hpp"

namespace corvantide::firewall {

inline constexpr std::string_view kIpRulePrefix = "Corvantide-Block-IP-";
inline constexpr std::string_view kProgramRulePrefix = "Corvantide-Block-Program-";

// One of the agent's rules as the firewall lists it.
struct WindowsFirewallRule {
    std::string name;
    std::string direction = "out";  // "in" or "out"
    std::string action = "block";   // "block" or "allow"
    bool enabled = true;
    std::string target_type;   // "ip", "program" or empty
    std::string target_value;  // the name after the kind's prefix, or empty

    friend bool operator==(const WindowsFirewallRule&, const WindowsFirewallRule&) = default;
};

struct FirewallProfileStatus {
    std::string name;
    bool enabled = false;
    std::string default_inbound = "Allow";  // "Allow" or "Block"
    std::string default_outbound = "Allow";

    friend bool operator==(const FirewallProfileStatus&, const FirewallProfileStatus&) = default;
};

struct FirewallStatus {
    bool enabled = false;  // at least one profile enabled
    std::vector<FirewallProfileStatus> profiles;
    std::size_t corvantide_rules_count = 0;

    friend bool operator==(const FirewallStatus&, const FirewallStatus&) = default;
};

std::string ip_rule_name(std::string_view address);
std::string program_rule_name(std::string_view file_name);

platform::FirewallCommand delete_rule_command(std::string_view rule_name);
platform::FirewallCommand add_ip_rule_command(std::string_view rule_name, std::string_view address);
platform::FirewallCommand add_program_rule_command(std::string_view rule_name, std::string_view path);
platform::FirewallCommand list_rules_command();
platform::FirewallCommand profiles_command();

// Removes the rule of that name; a rule that does not exist is no failure.
core::Status delete_windows_rule(platform::FirewallBackend& backend, std::string_view rule_name);
// How a delete's answer reads: success on exit 0 or when the output says no rule matched.
core::Status delete_outcome(const platform::FirewallResult& result);

// The agent's rules in the firewall's order. Fails only when the listing cannot be started; a failed or
// unreadable listing is an empty list.
core::Result<std::vector<WindowsFirewallRule>> list_windows_rules(platform::FirewallBackend& backend);
std::vector<WindowsFirewallRule> parse_rule_listing(std::string_view output);

// Replaces the rule of that name by a block of `address` (already parsed and written canonically), as
// one unit: the older rule is removed only if the new one is made.
core::Status block_address(platform::FirewallBackend& backend, std::string_view rule_name, std::string_view address);
// The same for a program path.
core::Status block_program_path(platform::FirewallBackend& backend, std::string_view rule_name, std::string_view path);

// The profiles and the number of the agent's rules; the fixed fallback (disabled, no profile, no rule)
// when the profile query cannot be started or the rules cannot be listed.
FirewallStatus firewall_status(platform::FirewallBackend& backend);
std::vector<FirewallProfileStatus> parse_profiles(std::string_view output);

}  // namespace corvantide::firewall
