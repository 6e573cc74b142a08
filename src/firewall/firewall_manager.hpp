#pragma once

// The firewall component: the per-process policies, lasting decisions to always allow or always block
// a process, and the interactive firewall alerts waiting for the user, both kept in memory only; and the
// firewall backend through which the agent's rules are made, listed and removed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_rwlock.hpp"
#include "core/blocking_pool.hpp"
#include "core/time_text.hpp"
#include "models/ws_event.hpp"
#include "platform/firewall_backend.hpp"
#include "models/event_sender.hpp"
#include "models/settings.hpp"

namespace corvantide::firewall {

// The policy stored for one process name.
struct ProcessPolicy {
    bool allowed = false;  // true: always allowed; false: always blocked
    std::vector<std::uint16_t> allowed_ports;
    core::SysNanos created_at{};

    friend bool operator==(const ProcessPolicy&, const ProcessPolicy&) = default;
};

// Keyed by the process name exactly as given: case-sensitive, untrimmed.
using PolicyMap = std::unordered_map<std::string, ProcessPolicy>;

// One process's policy, copied out of the map.
struct FirewallPolicy {
    std::string process;
    bool allowed = false;
    std::vector<std::uint16_t> allowed_ports;
    core::SysNanos created_at{};

    friend bool operator==(const FirewallPolicy&, const FirewallPolicy&) = default;
};

// One interactive alert: the same record the live event of that name carries.
using FirewallAlert = models::FirewallAlertEvent;

// Copies of every policy in the map's own order. The caller holds the policy lock for reading.
std::vector<FirewallPolicy> collect_policies(const PolicyMap& policies);

// A backend for when none is given: every command fails to start.
std::shared_ptr<platform::FirewallBackend> unavailable_backend();

class FirewallManager {
public:
    // The manager with no policy and no alert. Reads the profile and, when its firewall switch is off,
    // logs the research-mode notice; when the backend cannot reach the firewall, logs one warning.
    // Never fails.
    static boost::asio::awaitable<std::shared_ptr<FirewallManager>> create(
        models::ProfileHandle profile, models::EventSender events,
        std::shared_ptr<platform::FirewallBackend> backend = unavailable_backend(),
        core::BlockingPool* blocking = nullptr);

    // `blocking` may be null: backend calls then run on the caller's thread (tests).
    FirewallManager(models::ProfileHandle profile, models::EventSender events,
                    std::shared_ptr<platform::FirewallBackend> backend = unavailable_backend(),
                    core::BlockingPool* blocking = nullptr);
    FirewallManager(const FirewallManager&) = delete;
    FirewallManager& operator=(const FirewallManager&) = delete;

    // Copies of the policies, taken under the policy lock's read side.
    boost::asio::awaitable<std::vector<FirewallPolicy>> list_policies();
    // Inserts the policy or replaces the one stored under that exact name.
    boost::asio::awaitable<void> set_policy(std::string process, ProcessPolicy policy);
    // Marks the first alert of that id resolved; a lasting decision then, with the alert lock released,
    // stores the policy of the alert's process. False when no alert has that id.
    boost::asio::awaitable<bool> resolve_alert(std::string alert_id, models::FirewallDecision decision);
    // Copies of the alerts still waiting for a decision, in list order.
    boost::asio::awaitable<std::vector<FirewallAlert>> unresolved_alerts();

    // Runs `f(backend)` where blocking work belongs, and resumes with its result.
    template <class F>
    auto call_backend(F f) -> boost::asio::awaitable<std::invoke_result_t<F&, platform::FirewallBackend&>> {
        auto backend = backend_;
        auto job = [f = std::move(f), backend]() mutable { return f(*backend); };
        if (blocking_ == nullptr) co_return job();
        co_return co_await blocking_->run(std::move(job));
    }

    const models::ProfileHandle& profile() const noexcept { return profile_; }
    const models::EventSender& events() const noexcept { return events_; }

    // At most one policy per process name; writers replace an entry whole.
    core::AsyncRwLock<PolicyMap> policies;
    // In insertion order; entries only change from unresolved to resolved.
    core::AsyncRwLock<std::vector<FirewallAlert>> alerts;
    // Held around one rule change and its bookkeeping, per rule name, so that concurrent changes of one
    // target apply and record in the same order; changes of different targets never wait for each other.
    class TargetChange {
    public:
        explicit TargetChange(std::shared_ptr<core::RawAsyncRwLock> lock) : lock_(std::move(lock)) {}
        TargetChange(TargetChange&& other) noexcept = default;
        TargetChange& operator=(TargetChange&&) = delete;
        ~TargetChange() {
            if (lock_) lock_->unlock();
        }

    private:
        std::shared_ptr<core::RawAsyncRwLock> lock_;
    };
    // Takes a view: g++ 12 destroys twice an argument with a destructor built in the co_await expression.
    boost::asio::awaitable<TargetChange> change_target(std::string_view rule_name);

private:
    models::ProfileHandle profile_;
    models::EventSender events_;
    std::shared_ptr<platform::FirewallBackend> backend_;
    core::BlockingPool* blocking_;
    std::mutex target_locks_mutex_;
    std::unordered_map<std::string, std::weak_ptr<core::RawAsyncRwLock>> target_locks_;
};

}  // namespace corvantide::firewall
