#include "firewall/firewall_manager.hpp"

#include <utility>

#include "core/log.hpp"
#include "models/settings.hpp"

namespace corvantide::firewall {

std::vector<FirewallPolicy> collect_policies(const PolicyMap& policies) {
    std::vector<FirewallPolicy> out;
    out.reserve(policies.size());
    for (const auto& [process, policy] : policies) {
        out.push_back({process, policy.allowed, policy.allowed_ports, policy.created_at});
    }
    return out;
}

FirewallManager::FirewallManager(models::ProfileHandle profile, std::shared_ptr<signature::SignatureStore> signatures,
                                 models::EventSender events)
    : profile_(std::move(profile)), signatures_(std::move(signatures)), events_(std::move(events)) {}

boost::asio::awaitable<std::shared_ptr<FirewallManager>> FirewallManager::create(
    models::ProfileHandle profile, std::shared_ptr<signature::SignatureStore> signatures, models::EventSender events) {
    bool enabled = true;
    {
        auto guard = co_await profile->read();
        enabled = guard->firewall_enabled;
    }
    if (!enabled) CVT_INFO("corvantide_agent::firewall", "🔓 Pare-feu désactivé (mode recherche)");
    co_return std::make_shared<FirewallManager>(std::move(profile), std::move(signatures), std::move(events));
}

boost::asio::awaitable<std::vector<FirewallPolicy>> FirewallManager::list_policies() {
    auto guard = co_await policies.read();
    co_return collect_policies(*guard);
}

}  // namespace corvantide::firewall
