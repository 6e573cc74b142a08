/*
 * Turns rule changes and queries into argument lists for netsh and PowerShell, runs them through
 * the backend and reads the answers back. A block goes out as a two-command batch, delete then
 * add, and succeeds or fails by the answer to the add. Listings come back as JSON, are repaired to
 * valid UTF-8, split into elements and mapped field by field, with a default standing in for a
 * field that is absent or of the wrong type. The rule name links both directions: the prefix put
 * on when a rule is made tells its kind and target when it is listed.
 */
#include "firewall/windows_rules.hpp"

#include <fmt/format.h>

#include "core/env.hpp"
#include "json/value.hpp"

namespace corvantide::firewall {

namespace {

// Copies valid sequences and puts U+FFFD in place of each byte that starts none, moving on by that
// single byte so that the text after it survives: FF 61 62 becomes U+FFFD followed by "ab".
// Console tools may answer in a code page other than UTF-8, and their output ends up in error
// messages and in the JSON parser.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t n = core::utf8_sequence_length(bytes);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

// Returns a view into the argument, so the caller must keep the text alive, as `listing_elements`
// does with its local `text`.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// A member that is a JSON integer (no fraction, no exponent) within the signed 64-bit range.
std::optional<std::int64_t> integer_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (v == nullptr) return std::nullopt;
    // A number sent as a JSON string, such as "1", counts as absent here, and the caller's default
    // then applies.
    if (v->kind() != json::Value::Kind::Unsigned && v->kind() != json::Value::Kind::Negative) return std::nullopt;
    return v->as_i64();
}

// The elements of a listing: one per array element, or the one bare object; none for anything else.
std::vector<json::Value> listing_elements(std::string_view raw) {
    const std::string text = utf8_lossy(raw);
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return {};
    auto parsed = json::parse(trimmed);
    if (!parsed) return {};
    if (auto* array = parsed->as_array()) return std::move(*array);
    // ConvertTo-Json writes a single item as a bare object instead of an array of one, so without
    // this case a lone rule would vanish from the listing.
    if (parsed->as_object() != nullptr) return {std::move(*parsed)};
    return {};
}

// Starts from the defaults of `WindowsFirewallRule` and overwrites only what the element supplies.
// An element that is not an object still yields a default rule, so the list keeps one entry per
// element.
WindowsFirewallRule rule_from(const json::Value& element) {
    WindowsFirewallRule rule;
    if (element.as_object() == nullptr) return rule;
    if (const json::Value* name = element.find("DisplayName"); name != nullptr && name->as_string() != nullptr) {
        rule.name = *name->as_string();
    }
    // An empty optional never equals 1, so a missing direction stays "out".
    if (integer_member(element, "Direction") == 1) rule.direction = "in";
    // A missing action keeps the default "block", while an integer other than 4 reads as "allow".
    if (auto action = integer_member(element, "Action")) rule.action = *action == 4 ? "block" : "allow";
    if (auto enabled = integer_member(element, "Enabled")) rule.enabled = *enabled == 1;
    const std::string_view name = rule.name;
    if (name.starts_with(kIpRulePrefix)) {
        rule.target_type = "ip";
        rule.target_value = std::string(name.substr(kIpRulePrefix.size()));
    } else if (name.starts_with(kProgramRulePrefix)) {
        rule.target_type = "program";
        rule.target_value = std::string(name.substr(kProgramRulePrefix.size()));
    }
    return rule;
}

// Windows reports actions as NetSecurity codes: 4 is Block, 2 is Allow.
std::string action_word(const json::Value& object, std::string_view key) {
    // Anything but the integer 4 reads as "Allow", a missing member included, whereas `rule_from`
    // falls back to "block".
    if (integer_member(object, key) == 4) return "Block";
    return "Allow";
}

FirewallProfileStatus profile_from(const json::Value& element) {
    FirewallProfileStatus profile;
    profile.name = "Unknown";
    if (element.as_object() == nullptr) return profile;
    if (const json::Value* name = element.find("Name"); name != nullptr && name->as_string() != nullptr) {
        profile.name = *name->as_string();
    }
    // Here the switch must be a JSON boolean, unlike the integer `rule_from` reads for a rule; any
    // other type leaves the profile disabled.
    if (const json::Value* enabled = element.find("Enabled"); enabled != nullptr && enabled->as_bool() != nullptr) {
        profile.enabled = *enabled->as_bool();
    }
    profile.default_inbound = action_word(element, "DefaultInboundAction");
    profile.default_outbound = action_word(element, "DefaultOutboundAction");
    return profile;
}

platform::FirewallCommand powershell(std::string_view script) {
    // The whole script travels as one argument after -Command, and -NonInteractive keeps
    // PowerShell from waiting at a prompt that nobody would answer.
    return {"powershell", "-NoProfile", "-NonInteractive", "-Command", std::string(script)};
}

// `match` is the complete "key=value" argument that sets an address rule apart from a program
// rule; all else is shared, so both kinds block outbound traffic on any profile. Each element is
// one argument, which lets a description or path contain spaces.
platform::FirewallCommand add_rule_command(std::string_view rule_name, std::string match,
                                           std::string_view description) {
    return {"netsh",      "advfirewall",  "firewall",
            "add",        "rule",         fmt::format("name={}", rule_name),
            "dir=out",    "action=block", std::move(match),
            "enable=yes", "profile=any",  fmt::format("description={}", description)};
}

// The add of a delete-then-add unit; the delete's own answer is ignored, as a missing older rule is the
// usual case.
const platform::FirewallResult& add_answer(const std::vector<platform::FirewallResult>& results) {
    // Static because the function returns a reference. On the normal path that reference points
    // into `results`, which the caller must therefore keep alive while reading the answer.
    static const platform::FirewallResult kMissing = core::fail("firewall backend gave no answer");
    return results.size() == 2 ? results[1] : kMissing;
}

}  // namespace

std::string ip_rule_name(std::string_view address) { return fmt::format("{}{}", kIpRulePrefix, address); }
std::string program_rule_name(std::string_view file_name) { return fmt::format("{}{}", kProgramRulePrefix, file_name); }

platform::FirewallCommand delete_rule_command(std::string_view rule_name) {
    return {"netsh", "advfirewall", "firewall", "delete", "rule", fmt::format("name={}", rule_name)};
}

platform::FirewallCommand add_ip_rule_command(std::string_view rule_name, std::string_view address) {
    return add_rule_command(rule_name, fmt::format("remoteip={}", address), "Blocked by Corvantide agent");
}

platform::FirewallCommand add_program_rule_command(std::string_view rule_name, std::string_view path) {
    return add_rule_command(rule_name, fmt::format("program={}", path), "Blocked by Corvantide agent (program)");
}

platform::FirewallCommand list_rules_command() { return powershell(platform::kListRulesScript); }
platform::FirewallCommand profiles_command() { return powershell(platform::kProfilesScript); }

core::Status delete_outcome(const platform::FirewallResult& result) {
    if (!result) return core::fail(result.error().context("Failed to spawn netsh for delete"));
    if (result->exit_code == 0) return {};
    const std::string out = utf8_lossy(result->output);
    // netsh also exits with an error when there was nothing to delete, so its text is what
    // separates that case from a real failure.
    if (out.find("No rules match") != std::string::npos) return {};
    return core::fail(fmt::format("delete rule failed: {} {}", out, utf8_lossy(result->error_output)));
}

core::Status delete_windows_rule(platform::FirewallBackend& backend, std::string_view rule_name) {
    return delete_outcome(backend.run_one(delete_rule_command(rule_name)));
}

core::Result<std::vector<WindowsFirewallRule>> list_windows_rules(platform::FirewallBackend& backend) {
    auto result = backend.run_one(list_rules_command());
    if (!result) return core::fail(result.error().context("Failed to spawn powershell"));
    // Kept apart from the failure above: `firewall_status` drops its whole answer on an error but
    // goes on with an empty list.
    if (result->exit_code != 0) return std::vector<WindowsFirewallRule>{};
    return parse_rule_listing(result->output);
}

std::vector<WindowsFirewallRule> parse_rule_listing(std::string_view output) {
    std::vector<WindowsFirewallRule> rules;
    for (const json::Value& element : listing_elements(output)) rules.push_back(rule_from(element));
    return rules;
}

core::Status block_address(platform::FirewallBackend& backend, std::string_view rule_name, std::string_view address) {
    // The delete comes first because netsh adds a second rule under an existing name instead of
    // replacing it. The order also matters to `add_answer`, which takes the second result as the
    // add's.
    const std::vector<platform::FirewallCommand> unit{delete_rule_command(rule_name),
                                                      add_ip_rule_command(rule_name, address)};
    const auto results = backend.run(unit);
    const auto& added = add_answer(results);
    // Two levels of failure: no result means the command did not run or the backend gave no
    // answer, while a non-zero exit code means netsh ran and refused the rule.
    if (!added) return core::fail(added.error().context("Failed to spawn netsh"));
    if (added->exit_code != 0) {
        return core::fail(
            fmt::format("netsh block failed: {} {}", utf8_lossy(added->output), utf8_lossy(added->error_output)));
    }
    return {};
}

core::Status block_program_path(platform::FirewallBackend& backend, std::string_view rule_name, std::string_view path) {
    // Same order as in `block_address`: the add has to stay second for `add_answer` to pick it.
    const std::vector<platform::FirewallCommand> unit{delete_rule_command(rule_name),
                                                      add_program_rule_command(rule_name, path)};
    const auto results = backend.run(unit);
    const auto& added = add_answer(results);
    if (!added) return core::fail(added.error().context("Failed to spawn netsh"));
    if (added->exit_code != 0) {
        return core::fail(fmt::format("netsh block process failed: {}", utf8_lossy(added->error_output)));
    }
    return {};
}

FirewallStatus firewall_status(platform::FirewallBackend& backend) {
    auto result = backend.run_one(profiles_command());
    if (!result) return {};
    if (result->exit_code != 0) return {};
    FirewallStatus status;
    status.profiles = parse_profiles(result->output);
    // One enabled profile is enough: with the first off and the second on, the status reads
    // enabled.
    for (const auto& p : status.profiles) status.enabled = status.enabled || p.enabled;
    auto rules = list_windows_rules(backend);
    // Returns a fresh default, so the profiles already read are discarded along with the count.
    if (!rules) return {};
    // Counts every element of the listing, even one that `rule_from` could only fill with
    // defaults.
    status.corvantide_rules_count = rules->size();
    return status;
}

// Output that is empty or not JSON gives no profiles, and `firewall_status` then reports the
// firewall as disabled.
std::vector<FirewallProfileStatus> parse_profiles(std::string_view output) {
    std::vector<FirewallProfileStatus> profiles;
    for (const json::Value& element : listing_elements(output)) profiles.push_back(profile_from(element));
    return profiles;
}

}  // namespace corvantide::firewall
