#pragma once

// The analysis' narrow interfaces over the agent's own components (the endpoint baseline, the
// decoy store and the notification manager).

#include <chrono>
#include <functional>
#include <memory>

#include "capture/analysis/alerting.hpp"
#include "capture/analysis/packet_context.hpp"
#include "capture/arp_check.hpp"
#include "capture/direction.hpp"
#include "capture/flow_table.hpp"
#include "capture/port_mapper.hpp"
#include "capture/traffic_aggregates.hpp"
#include "core/now.hpp"

namespace corvantide::baseline {
class BaselineStore;
}
namespace corvantide::decoy {
class DecoyStore;
}
namespace corvantide::notification {
class NotificationManager;
}

namespace corvantide::capture::analysis {

// The endpoint baseline's own lookup.
class StoreBaselineLookup final : public BaselineLookup {
public:
    explicit StoreBaselineLookup(std::shared_ptr<baseline::BaselineStore> store) : store_(std::move(store)) {}
    BaselineAnswer lookup(std::string_view process_name, std::string_view dst_ip, std::uint16_t dst_port,
                          std::string_view protocol, std::chrono::system_clock::time_point at) const override;

private:
    std::shared_ptr<baseline::BaselineStore> store_;
};

class StoreDecoySource final : public DecoySource {
public:
    explicit StoreDecoySource(std::shared_ptr<decoy::DecoyStore> store) : store_(std::move(store)) {}
    void visit(const std::function<bool(const models::Decoy&)>& visit) const override;

private:
    std::shared_ptr<decoy::DecoyStore> store_;
};

// Queues each alert with the manager, which returns at once.
class ManagerNotifier final : public AlertNotifier {
public:
    explicit ManagerNotifier(std::shared_ptr<notification::NotificationManager> manager)
        : manager_(std::move(manager)) {}
    void notify(models::AlertNotification alert) override;

private:
    std::shared_ptr<notification::NotificationManager> manager_;
};

// Raises the behavioural alert of an ARP finding (critical, process "kernel", port 0).
void raise_arp_alert(const AlertRaising& with, const ArpSpoofFinding& finding);

}  // namespace corvantide::capture::analysis
