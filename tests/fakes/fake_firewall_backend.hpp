#pragma once

// A firewall backend that records every unit of commands it is given and answers each command from a
// script the test sets: by default exit 0 with no output.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/firewall_backend.hpp"

namespace corvantide::test {

class FakeFirewallBackend final : public platform::FirewallBackend {
public:
    using Answer = std::function<platform::FirewallResult(const platform::FirewallCommand&)>;

    static platform::FirewallResult output(int exit_code, std::string out = {}, std::string err = {}) {
        return platform::FirewallOutput{exit_code, std::move(out), std::move(err)};
    }
    static platform::FirewallResult cannot_start() { return core::fail("failed to start: No such file or directory"); }

    std::vector<platform::FirewallResult> run(std::span<const platform::FirewallCommand> commands) override {
        std::lock_guard lock(mutex_);
        units.emplace_back(commands.begin(), commands.end());
        std::vector<platform::FirewallResult> out;
        for (const auto& c : commands) out.push_back(answer ? answer(c) : output(0));
        return out;
    }
    core::Status check_available() override { return available; }
    std::optional<std::string> program_rules_unenforced() const override { return unenforced; }

    std::vector<std::vector<platform::FirewallCommand>> units;
    Answer answer;
    core::Status available{};
    std::optional<std::string> unenforced;

private:
    std::mutex mutex_;
};

}  // namespace corvantide::test
