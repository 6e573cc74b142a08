#pragma once

// The operating system's firewall as the agent's firewall module sees it: the command lines of the
// Windows tools (`netsh advfirewall ...`, `powershell -Command Get-NetFirewall...`) handed over as
// argument vectors, answered with an exit code and the two output streams in the tools' own shapes.
// A backend maps them onto whatever enforces rules on its platform.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace corvantide::platform {

// The PowerShell texts of the two listing commands, passed after "-NoProfile", "-NonInteractive", "-Command".
inline constexpr std::string_view kListRulesScript =
    "Get-NetFirewallRule -DisplayName 'Corvantide-*' 2>$null | Select-Object "
    "DisplayName,Direction,Action,Enabled,Description | ConvertTo-Json -Compress";
inline constexpr std::string_view kProfilesScript =
    "Get-NetFirewallProfile | Select-Object Name,Enabled,DefaultInboundAction,DefaultOutboundAction | "
    "ConvertTo-Json -Compress";
// Every rule the agent makes is named with this prefix; the rule listing selects by it.
inline constexpr std::string_view kRuleNamePrefix = "Corvantide-";

// argv[0] is the tool's name ("netsh" or "powershell").
using FirewallCommand = std::vector<std::string>;

struct FirewallOutput {
    int exit_code = 0;
    std::string output;
    std::string error_output;

    friend bool operator==(const FirewallOutput&, const FirewallOutput&) = default;
};

// One error per command that could not be started at all; a command that ran and failed is an output
// with its exit code.
using FirewallResult = core::Result<FirewallOutput>;

class FirewallBackend {
public:
    virtual ~FirewallBackend() = default;

    // Runs the commands as one unit and answers each in order. A backend that can apply several changes
    // atomically does so here, so that a delete followed by an add never leaves a gap between the two;
    // when one change of the unit fails, none is applied. Blocking: call it from the blocking pool.
    virtual std::vector<FirewallResult> run(std::span<const FirewallCommand> commands) = 0;

    // Whether rules can be read and changed at all; the reason when not.
    virtual core::Status check_available() = 0;

    // Why rules by program path are recorded without being enforced here; none when they are enforced.
    virtual std::optional<std::string> program_rules_unenforced() const { return std::nullopt; }

    FirewallResult run_one(const FirewallCommand& command) {
        auto results = run(std::span<const FirewallCommand>(&command, 1));
        if (results.empty()) return core::fail("firewall backend gave no answer");
        return std::move(results.front());
    }
};

}  // namespace corvantide::platform
