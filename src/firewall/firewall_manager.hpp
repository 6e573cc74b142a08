#pragma once

// The firewall component: the per-process policies, lasting decisions to always allow or always block
// a process, kept in memory only.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_rwlock.hpp"
#include "core/time_text.hpp"
#include "models/event_sender.hpp"
#include "models/settings.hpp"

namespace corvantide::signature {
class SignatureStore;
}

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

// Copies of every policy in the map's own order. The caller holds the policy lock for reading.
std::vector<FirewallPolicy> collect_policies(const PolicyMap& policies);

class FirewallManager {
public:
    // The manager with no policy. Reads the profile and, when its firewall switch is off, logs the
    // research-mode notice. Never fails.
    static boost::asio::awaitable<std::shared_ptr<FirewallManager>> create(
        models::ProfileHandle profile, std::shared_ptr<signature::SignatureStore> signatures, models::EventSender events);

    FirewallManager(models::ProfileHandle profile, std::shared_ptr<signature::SignatureStore> signatures,
                    models::EventSender events);
    FirewallManager(const FirewallManager&) = delete;
    FirewallManager& operator=(const FirewallManager&) = delete;

    // Copies of the policies, taken under the policy lock's read side.
    boost::asio::awaitable<std::vector<FirewallPolicy>> list_policies();

    const models::ProfileHandle& profile() const noexcept { return profile_; }
    const std::shared_ptr<signature::SignatureStore>& signatures() const noexcept { return signatures_; }
    const models::EventSender& events() const noexcept { return events_; }

    // At most one policy per process name; writers replace an entry whole.
    core::AsyncRwLock<PolicyMap> policies;

private:
    models::ProfileHandle profile_;
    std::shared_ptr<signature::SignatureStore> signatures_;
    models::EventSender events_;
};

}  // namespace corvantide::firewall
