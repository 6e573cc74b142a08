/*
 * Builds the manager and serves its in-memory policies and alerts, each behind an async lock of
 * its own. `create` reads the profile switch, constructs the manager and probes the backend; a
 * switch that is off or a failed probe is logged and does not stop it. A lasting decision flows
 * from `resolve_alert` into the policy map through `set_policy`, one lock after the other, not
 * nested. Callers that list policies or alerts get copies, and rule changes are serialised by name
 * through the guard from `change_target`.
 */
#include "firewall/firewall_manager.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "models/settings.hpp"

namespace corvantide::firewall {

namespace {

constexpr std::string_view kTarget = "corvantide_agent::firewall";

class UnavailableBackend final : public platform::FirewallBackend {
public:
    // Gives one failure per command, so the answer has the length of the batch and a caller that
    // picks its result by position, as `block_address` does with the second, still finds it.
    std::vector<platform::FirewallResult> run(std::span<const platform::FirewallCommand> commands) override {
        std::vector<platform::FirewallResult> out;
        for (std::size_t i = 0; i < commands.size(); ++i) out.emplace_back(core::fail("no firewall backend"));
        return out;
    }
    core::Status check_available() override { return core::fail("no firewall backend"); }
};

}  // namespace

std::vector<FirewallPolicy> collect_policies(const PolicyMap& policies) {
    std::vector<FirewallPolicy> out;
    out.reserve(policies.size());
    for (const auto& [process, policy] : policies) {
        out.push_back({process, policy.allowed, policy.allowed_ports, policy.created_at});
    }
    return out;
}

std::shared_ptr<platform::FirewallBackend> unavailable_backend() { return std::make_shared<UnavailableBackend>(); }

// A null backend is replaced here, which lets `call_backend` dereference `backend_` without a
// check.
FirewallManager::FirewallManager(models::ProfileHandle profile, models::EventSender events,
                                 std::shared_ptr<platform::FirewallBackend> backend, core::BlockingPool* blocking)
    : profile_(std::move(profile)),
      events_(std::move(events)),
      backend_(backend ? std::move(backend) : unavailable_backend()),
      blocking_(blocking) {}

boost::asio::awaitable<std::shared_ptr<FirewallManager>> FirewallManager::create(
    models::ProfileHandle profile, models::EventSender events, std::shared_ptr<platform::FirewallBackend> backend,
    core::BlockingPool* blocking) {
    bool enabled = true;
    {
        // The guard lives in this block alone, so the profile lock is released before the handle
        // is moved into the manager.
        auto guard = co_await profile->read();
        enabled = guard->firewall_enabled;
    }
    if (!enabled) CVT_INFO(kTarget, "🔓 Pare-feu désactivé (mode recherche)");
    auto manager = std::make_shared<FirewallManager>(std::move(profile), std::move(events), std::move(backend),
                                                     blocking);
    auto probe = [](platform::FirewallBackend& b) { return b.check_available(); };
    if (auto available = co_await manager->call_backend(std::move(probe)); !available) {
        CVT_WARN(kTarget, "⚠️ Firewall unavailable, blocks and unblocks will fail: {}", available.error().message());
    }
    co_return manager;
}

boost::asio::awaitable<FirewallManager::TargetChange> FirewallManager::change_target(std::string_view rule_name) {
    std::shared_ptr<core::RawAsyncRwLock> lock;
    {
        // This plain mutex protects only the map and is released before the `co_await` below; held
        // across a suspension, it could stall other threads or be unlocked on the wrong one.
        std::lock_guard guard(target_locks_mutex_);
        // The map holds weak pointers: a lock lives as long as a holder or waiter shares it, and
        // an expired slot is given a new one.
        auto& slot = target_locks_[std::string(rule_name)];
        lock = slot.lock();
        if (!lock) {
            lock = std::make_shared<core::RawAsyncRwLock>();
            slot = lock;
        }
        // Names nobody changes any more leave the map now and then.
        if (target_locks_.size() > 64) {
            // The name being changed survives the sweep because `lock` already owns its entry.
            std::erase_if(target_locks_, [](const auto& entry) { return entry.second.expired(); });
        }
    }
    co_await lock->async_lock();
    // Wrapped only once the lock is held, since the destructor of `TargetChange` unlocks it.
    co_return TargetChange(std::move(lock));
}

boost::asio::awaitable<std::vector<FirewallPolicy>> FirewallManager::list_policies() {
    auto guard = co_await policies.read();
    co_return collect_policies(*guard);
}

boost::asio::awaitable<void> FirewallManager::set_policy(std::string process, ProcessPolicy policy) {
    auto guard = co_await policies.write();
    guard->insert_or_assign(std::move(process), std::move(policy));
}

boost::asio::awaitable<bool> FirewallManager::resolve_alert(std::string alert_id, models::FirewallDecision decision) {
    std::optional<std::string> process;
    {
        auto guard = co_await alerts.write();
        for (FirewallAlert& alert : *guard) {
            if (alert.id != alert_id) continue;
            alert.resolved = true;
            alert.decision = decision;
            // Copied out because the policy is stored after the alert lock is gone.
            process = alert.process;
            break;
        }
    }
    if (!process) co_return false;
    using models::FirewallDecision;
    if (decision == FirewallDecision::AlwaysAllow || decision == FirewallDecision::AlwaysBlock) {
        // `allowed_ports` stays empty, and as `set_policy` replaces the whole entry, ports from an
        // earlier policy of this process are not carried over.
        ProcessPolicy policy;
        policy.allowed = decision == FirewallDecision::AlwaysAllow;
        policy.created_at = std::chrono::time_point_cast<core::SysNanos::duration>(std::chrono::system_clock::now());
        co_await set_policy(std::move(*process), std::move(policy));
    }
    co_return true;
}

boost::asio::awaitable<std::vector<FirewallAlert>> FirewallManager::unresolved_alerts() {
    std::vector<FirewallAlert> out;
    auto guard = co_await alerts.read();
    for (const FirewallAlert& alert : *guard) {
        if (!alert.resolved) out.push_back(alert);
    }
    co_return out;
}

}  // namespace corvantide::firewall
