#include "platform/linux/nft_firewall_backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "json/value.hpp"
#include "platform/child_process.hpp"
#include "platform/ip_address.hpp"

namespace corvantide::platform::linux_impl {

namespace {

// The tool's own texts, which the firewall module reads back.
constexpr std::string_view kOk = "Ok.\n\n";
constexpr std::string_view kNoRulesMatch = "\nNo rules match the specified criteria.\n\n";
constexpr std::string_view kProgramDescription =
    "Blocked by Corvantide agent (program); recorded only: nftables cannot match the program that owns a "
    "connection";
constexpr std::string_view kAddressDescription = "Blocked by Corvantide agent";

struct Entry {
    std::string chain;
    std::int64_t handle = 0;
    std::string comment;
    // The rule's own verdict ("accept", "drop", "reject"), empty when it has none of these.
    std::string verdict;
    // Chains the rule jumps or goes to.
    std::vector<std::string> targets;
};

struct TableState {
    bool exists = false;
    std::vector<Entry> entries;  // rules in nftables' listing order
    // Each chain with the hook it is attached to, empty for a chain no hook reaches directly.
    std::map<std::string, std::string> chains;
};

struct Command {
    enum class Kind { AddAddress, AddProgram, Delete, ListRules, Profiles, Unknown } kind = Kind::Unknown;
    std::string name;
    std::string value;  // the address for AddAddress, the path for AddProgram
};

std::optional<std::string_view> after(std::string_view arg, std::string_view prefix) {
    if (!arg.starts_with(prefix)) return std::nullopt;
    return arg.substr(prefix.size());
}

Command parse_command(const FirewallCommand& argv) {
    Command c;
    const auto is = [&](std::size_t i, std::string_view text) { return argv.size() > i && argv[i] == text; };
    if (argv.size() == 5 && is(0, "powershell") && is(1, "-NoProfile") && is(2, "-NonInteractive") &&
        is(3, "-Command")) {
        if (argv[4] == kListRulesScript) c.kind = Command::Kind::ListRules;
        if (argv[4] == kProfilesScript) c.kind = Command::Kind::Profiles;
        return c;
    }
    if (argv.size() < 6 || !is(0, "netsh") || !is(1, "advfirewall") || !is(2, "firewall") || !is(4, "rule")) return c;
    const auto name = after(argv[5], "name=");
    if (!name) return c;
    c.name = std::string(*name);
    if (is(3, "delete") && argv.size() == 6) {
        c.kind = Command::Kind::Delete;
        return c;
    }
    if (!is(3, "add") || argv.size() != 12 || !is(6, "dir=out") || !is(7, "action=block") || !is(9, "enable=yes") ||
        !is(10, "profile=any") || !argv[11].starts_with("description=")) {
        return c;
    }
    if (auto address = after(argv[8], "remoteip=")) {
        c.kind = Command::Kind::AddAddress;
        c.value = std::string(*address);
    } else if (auto path = after(argv[8], "program=")) {
        c.kind = Command::Kind::AddProgram;
        c.value = std::string(*path);
    }
    return c;
}

// The address match of a rule, only for an address or network written in its canonical form (as the
// firewall module writes it): anything else never reaches nftables, which would try to resolve it as a
// host name. A prefix of 0 is refused: it would match every address.
std::optional<json::Value> address_match(std::string_view text) {
    const auto slash = text.find('/');
    const std::string_view address_text = text.substr(0, slash);
    auto address = IpAddress::parse(address_text);
    if (!address || address->text() != address_text) return std::nullopt;
    json::Value right{std::string(address_text)};
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const unsigned width = address->is_v4() ? 32 : 128;
        if (digits.empty() || digits.size() > 3 || digits.front() == '0') return std::nullopt;
        unsigned prefix = 0;
        for (const char ch : digits) {
            if (ch < '0' || ch > '9') return std::nullopt;
            prefix = prefix * 10 + static_cast<unsigned>(ch - '0');
        }
        if (prefix > width) return std::nullopt;
        for (unsigned bit = prefix; bit < width; ++bit) {
            if ((address->bytes[bit / 8] >> (7 - bit % 8)) & 1u) return std::nullopt;
        }
        right = json::Object{
            {"prefix", json::Object{{"addr", std::string(address_text)}, {"len", static_cast<std::uint64_t>(prefix)}}}};
    }
    json::Object payload{{"protocol", address->is_v4() ? "ip" : "ip6"}, {"field", "daddr"}};
    return json::Object{{"match", json::Object{{"op", "=="},
                                               {"left", json::Object{{"payload", std::move(payload)}}},
                                               {"right", std::move(right)}}}};
}

json::Value not_loopback() {
    return json::Object{{"match", json::Object{{"op", "!="},
                                               {"left", json::Object{{"meta", json::Object{{"key", "oifname"}}}}},
                                               {"right", "lo"}}}};
}

json::Object table_ref() { return json::Object{{"family", "inet"}, {"name", std::string(kNftTable)}}; }

json::Object chain_ref(std::string_view chain) {
    return json::Object{{"family", "inet"}, {"table", std::string(kNftTable)}, {"name", std::string(chain)}};
}

void append_table_setup(json::Array& ops) {
    ops.push_back(json::Object{{"add", json::Object{{"table", table_ref()}}}});
    json::Object output = chain_ref(kNftOutputChain);
    output.emplace("type", "filter");
    output.emplace("hook", "output");
    output.emplace("prio", std::uint64_t{0});
    output.emplace("policy", "accept");
    ops.push_back(json::Object{{"add", json::Object{{"chain", std::move(output)}}}});
    ops.push_back(json::Object{{"add", json::Object{{"chain", chain_ref(kNftProgramChain)}}}});
}

json::Value delete_op(const Entry& e) {
    return json::Object{{"delete", json::Object{{"rule", json::Object{{"family", "inet"},
                                                                      {"table", std::string(kNftTable)},
                                                                      {"chain", e.chain},
                                                                      {"handle", e.handle}}}}}};
}

json::Value add_rule_op(std::string_view chain, std::string_view comment, json::Array expr) {
    return json::Object{{"add", json::Object{{"rule", json::Object{{"family", "inet"},
                                                                   {"table", std::string(kNftTable)},
                                                                   {"chain", std::string(chain)},
                                                                   {"comment", std::string(comment)},
                                                                   {"expr", std::move(expr)}}}}}};
}

// What a run that did not succeed says, for the answers of the commands it was meant to carry out.
std::string failure_text(const ChildResult& r, std::chrono::milliseconds timeout) {
    if (r.timed_out) return fmt::format("nft did not finish within {} ms", timeout.count());
    std::string text = r.error_output.empty() ? r.output : r.error_output;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) {
        return r.exit_code ? fmt::format("nft exited with status {}", *r.exit_code)
                           : fmt::format("nft ended by signal {}", r.signal);
    }
    return text;
}

using Deadline = std::chrono::steady_clock::time_point;

// One call of the backend has the time-out for all the runs of `nft` it needs.
core::Result<ChildResult> run_nft(const NftFirewallBackend::Options& options, Deadline deadline,
                                  std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
        ChildResult out_of_time;
        out_of_time.timed_out = true;
        return out_of_time;
    }
    args.insert(args.begin(), options.nft_program);
    ChildOptions child;
    child.timeout = left;
    child.max_output = 8U * 1024U * 1024U;
    child.input = std::move(input);
    return run_child(args, child);
}

// The table as nftables lists it (absent, or present with its rules), or the tool's error text.
struct TableRead {
    std::optional<TableState> state;
    std::string error;
};

const std::string* string_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v != nullptr ? v->as_string() : nullptr;
}

void read_statements(const json::Value& rule, Entry& entry) {
    const json::Value* expr = rule.find("expr");
    if (expr == nullptr || expr->as_array() == nullptr) return;
    for (const json::Value& statement : *expr->as_array()) {
        for (const std::string_view verdict : {"accept", "drop", "reject"}) {
            if (statement.find(verdict) != nullptr) entry.verdict = std::string(verdict);
        }
        for (const std::string_view jump : {"jump", "goto"}) {
            const json::Value* to = statement.find(jump);
            if (to == nullptr) continue;
            if (const std::string* target = string_member(*to, "target")) entry.targets.push_back(*target);
        }
    }
}

core::Result<TableRead> read_table(const NftFirewallBackend::Options& options, Deadline deadline) {
    auto run = run_nft(options, deadline, {"-j", "-a", "list", "table", "inet", std::string(kNftTable)});
    if (!run) return std::unexpected(run.error());
    if (!run->succeeded()) {
        if (!run->timed_out && run->error_output.find("No such file or directory") != std::string::npos) {
            return TableRead{TableState{}, {}};
        }
        return TableRead{std::nullopt, failure_text(*run, options.timeout)};
    }
    auto parsed = json::parse(run->output);
    if (!parsed) return TableRead{std::nullopt, "nft listing is not JSON: " + parsed.error().message()};
    TableState state;
    state.exists = true;
    const json::Value* items = parsed->find("nftables");
    if (items == nullptr || items->as_array() == nullptr) return TableRead{std::move(state), {}};
    for (const json::Value& item : *items->as_array()) {
        if (const json::Value* chain = item.find("chain")) {
            if (const std::string* name = string_member(*chain, "name")) {
                const std::string* hook = string_member(*chain, "hook");
                state.chains[*name] = hook != nullptr ? *hook : std::string();
            }
            continue;
        }
        const json::Value* rule = item.find("rule");
        if (rule == nullptr) continue;
        const json::Value* chain = rule->find("chain");
        const json::Value* handle = rule->find("handle");
        const json::Value* comment = rule->find("comment");
        if (chain == nullptr || chain->as_string() == nullptr || handle == nullptr || !handle->as_i64()) continue;
        Entry entry{*chain->as_string(),
                    *handle->as_i64(),
                    comment != nullptr && comment->as_string() != nullptr ? *comment->as_string() : "",
                    {},
                    {}};
        read_statements(*rule, entry);
        state.entries.push_back(std::move(entry));
    }
    return TableRead{std::move(state), {}};
}

// Which way the traffic of a hook goes, as the firewall names it: Inbound (1) for what reaches the machine
// (and what it forwards), Outbound (2) for what it sends.
std::uint64_t direction_code(std::string_view hook) {
    for (const std::string_view in : {"prerouting", "input", "forward", "ingress"}) {
        if (hook == in) return 1;
    }
    return 2;
}

// The chains that traffic reaches, each with the direction of the first hook found to lead to it: the
// chains attached to a hook, and those that a reached chain's rules jump or go to.
std::map<std::string, std::uint64_t> reached_chains(const TableState& state) {
    std::map<std::string, std::uint64_t> reached;
    std::vector<std::string> pending;
    for (const auto& [name, hook] : state.chains) {
        if (hook.empty()) continue;
        reached.emplace(name, direction_code(hook));
        pending.push_back(name);
    }
    while (!pending.empty()) {
        const std::string chain = std::move(pending.back());
        pending.pop_back();
        const std::uint64_t direction = reached.at(chain);
        for (const Entry& e : state.entries) {
            if (e.chain != chain) continue;
            for (const std::string& target : e.targets) {
                if (reached.emplace(target, direction).second) pending.push_back(target);
            }
        }
    }
    return reached;
}

std::string rule_listing(const TableState& state) {
    const auto reached = reached_chains(state);
    json::Array rules;
    for (const Entry& e : state.entries) {
        if (!std::string_view(e.comment).starts_with(kRuleNamePrefix)) continue;
        // A rule in a chain that no traffic reaches (the program records among them) is in force nowhere.
        const auto chain = reached.find(e.chain);
        const bool enforced = chain != reached.end();
        json::ObjectBuilder rule;
        rule.field_str("DisplayName", e.comment);
        rule.field_u64("Direction", enforced ? chain->second : 2);
        // Allow (2) for a rule that accepts, Block (4) for one that drops or rejects, and for a record
        // that has no verdict of its own.
        rule.field_u64("Action", e.verdict == "accept" ? 2 : 4);
        rule.field_u64("Enabled", enforced ? 1 : 2);
        // What the agent's own rules say of themselves; a rule someone else added has no such text.
        if (e.chain == kNftProgramChain) {
            rule.field_str("Description", kProgramDescription);
        } else if (e.chain == kNftOutputChain && e.verdict == "drop") {
            rule.field_str("Description", kAddressDescription);
        }
        rules.push_back(std::move(rule).finish());
    }
    // PowerShell prints nothing for no rule and a bare object for one.
    if (rules.empty()) return "";
    if (rules.size() == 1) return json::to_text(rules.front()) + "\n";
    return json::to_text(json::Value(std::move(rules))) + "\n";
}

std::string profile_listing(const TableState& state) {
    // The agent's table is the one profile there is; nothing is filtered inbound and outbound traffic is
    // allowed unless a rule blocks it (2 is the Allow code).
    json::ObjectBuilder profile;
    profile.field_str("Name", "nftables inet corvantide");
    profile.field_bool("Enabled", state.exists);
    profile.field_u64("DefaultInboundAction", 2);
    profile.field_u64("DefaultOutboundAction", 2);
    return json::to_text(std::move(profile).finish()) + "\n";
}

FirewallOutput refused(std::string text) { return FirewallOutput{1, "", std::move(text)}; }

// One try at a unit: the table read, the answers worked out from it, and the changes applied as one
// transaction.
struct Attempt {
    std::vector<FirewallResult> results;
    // The transaction was refused because a rule it removes had gone in the meantime (another call took
    // it): the unit can be worked out again from a fresh read.
    bool stale = false;
};

Attempt attempt_unit(const NftFirewallBackend::Options& options, Deadline deadline,
                     std::span<const FirewallCommand> commands) {
    Attempt attempt;
    std::vector<FirewallResult>& results = attempt.results;
    results.reserve(commands.size());

    auto state = read_table(options, deadline);
    if (!state) {
        for (std::size_t i = 0; i < commands.size(); ++i) results.emplace_back(std::unexpected(state.error()));
        return attempt;
    }
    const std::optional<std::string> read_error = state->state ? std::nullopt
                                                               : std::optional<std::string>(state->error);
    TableState table = state->state ? std::move(*state->state) : TableState{};

    json::Array ops;
    bool set_up = false;
    std::vector<std::size_t> changes;
    std::optional<std::string> unit_failure;

    // Removes every rule of that name from the working copy, queueing its deletion; the count removed.
    auto remove_named = [&](const std::string& name) {
        std::size_t removed = 0;
        std::erase_if(table.entries, [&](const Entry& e) {
            if (e.comment != name) return false;
            ops.push_back(delete_op(e));
            ++removed;
            return true;
        });
        return removed;
    };

    for (const FirewallCommand& argv : commands) {
        const Command c = parse_command(argv);
        using Kind = Command::Kind;
        if (c.kind == Kind::Unknown) {
            results.emplace_back(refused(fmt::format("unsupported firewall command: {}", argv.empty() ? "" : argv[0])));
            continue;
        }
        if (read_error) {
            results.emplace_back(refused(*read_error));
            continue;
        }
        if (c.kind == Kind::ListRules) {
            results.emplace_back(FirewallOutput{0, rule_listing(table), ""});
            continue;
        }
        if (c.kind == Kind::Profiles) {
            results.emplace_back(FirewallOutput{0, profile_listing(table), ""});
            continue;
        }
        if (c.kind == Kind::Delete) {
            const std::size_t removed = remove_named(c.name);
            if (removed == 0) {
                results.emplace_back(FirewallOutput{1, std::string(kNoRulesMatch), ""});
                continue;
            }
            changes.push_back(results.size());
            results.emplace_back(FirewallOutput{0, fmt::format("\nDeleted {} rule(s).\nOk.\n\n", removed), ""});
            continue;
        }

        // An add: the rule of that name is replaced, so the table never holds two of one name.
        changes.push_back(results.size());
        results.emplace_back(FirewallOutput{0, std::string(kOk), ""});
        if (!std::string_view(c.name).starts_with(kRuleNamePrefix) || c.name.size() > kNftCommentLimit) {
            unit_failure = fmt::format("rule name must begin with {} and fit the {} bytes of an nftables comment",
                                       kRuleNamePrefix, kNftCommentLimit);
            continue;
        }
        json::Array expr;
        std::string_view chain = kNftProgramChain;
        if (c.kind == Kind::AddAddress) {
            auto match = address_match(c.value);
            if (!match) {
                unit_failure = fmt::format("not an address or network in canonical form: {}", c.value);
                continue;
            }
            expr.push_back(not_loopback());
            expr.push_back(std::move(*match));
            expr.push_back(json::Object{{"drop", nullptr}});
            chain = kNftOutputChain;
        } else {
            expr.push_back(json::Object{{"counter", nullptr}});
        }
        if (!set_up) {
            // Before the deletions, so the unit also holds when the table is new.
            json::Array setup;
            append_table_setup(setup);
            ops.insert(ops.begin(), setup.begin(), setup.end());
            set_up = true;
        }
        remove_named(c.name);
        ops.push_back(add_rule_op(chain, c.name, std::move(expr)));
        table.entries.push_back({std::string(chain), 0, c.name, {}, {}});
    }

    if (unit_failure) {
        for (std::size_t i : changes) results[i] = refused(*unit_failure);
        return attempt;
    }
    if (ops.empty()) return attempt;

    const bool removes = std::any_of(ops.begin(), ops.end(),
                                     [](const json::Value& op) { return op.find("delete") != nullptr; });
    auto applied = run_nft(options, deadline, {"-j", "-f", "-"},
                           json::to_text(json::Object{{"nftables", std::move(ops)}}));
    if (!applied) {
        for (std::size_t i : changes) results[i] = std::unexpected(applied.error());
    } else if (!applied->succeeded()) {
        const std::string text = failure_text(*applied, options.timeout);
        attempt.stale = removes && !applied->timed_out && text.find("No such file or directory") != std::string::npos;
        for (std::size_t i : changes) results[i] = refused(text);
    }
    return attempt;
}

}  // namespace

NftFirewallBackend::NftFirewallBackend(Options options) : options_(std::move(options)) {}

std::string NftFirewallBackend::default_program() {
    if (auto found = find_on_path("nft")) return found->string();
    for (const char* path : {"/usr/sbin/nft", "/sbin/nft"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return "nft";
}

std::optional<std::string> NftFirewallBackend::program_rules_unenforced() const {
    return std::string("recorded only: nftables cannot match the program that owns a connection");
}

core::Status NftFirewallBackend::check_available() {
    auto run = run_nft(options_, std::chrono::steady_clock::now() + options_.timeout, {"-j", "list", "tables"});
    if (!run) return core::fail(run.error());
    if (!run->succeeded()) return core::fail(failure_text(*run, options_.timeout));
    return {};
}

std::vector<FirewallResult> NftFirewallBackend::run(std::span<const FirewallCommand> commands) {
    // No lock: concurrent calls run their own `nft` children side by side. Each works from the table as
    // it reads it and changes it in one transaction, which nftables refuses whole when another call has
    // removed a rule of it first; the unit is then worked out again from a fresh read. Two adds of one
    // name at the same moment would both see the table without it: the firewall component orders the
    // changes of each name, and the next change of a name removes every rule of it.
    constexpr int kAttempts = 8;
    const Deadline deadline = std::chrono::steady_clock::now() + options_.timeout;
    for (int attempt = 1;; ++attempt) {
        Attempt outcome = attempt_unit(options_, deadline, commands);
        if (outcome.stale && attempt < kAttempts) continue;
        return std::move(outcome.results);
    }
}

}  // namespace corvantide::platform::linux_impl
