/*
 * Gathers the named handlers of the API's families into one list by calling each family's function
 * and moving its entries over. A new family reaches the list only by being added here.
 */
#include "api/firewall_handlers.hpp"
#include "api/action_handlers.hpp"
#include "api/handlers/traceroute_geoipupdate.hpp"
#include "api/notification_routes.hpp"
#include "api/router.hpp"
#include "api/views/support.hpp"
#include "api/websocket.hpp"

namespace corvantide::api {

std::vector<NamedHandler> built_handlers() {
    std::vector<NamedHandler> handlers{
        {"ws_handler", with_handles(&state::AppState::events, websocket::ws_handler)},
    };
    for (auto& h : traceroute_geoipupdate_handlers()) handlers.push_back(std::move(h));
    for (auto& h : firewall_handlers()) handlers.push_back(std::move(h));
    // These families share one function signature, which lets a single list of function pointers
    // hold them; each is called once.
    for (auto group : {whitelist_handlers, settings_action_handlers, deception_handlers, playbook_handlers,
                       incident_handlers, pcap_handlers, safe_range_handlers, integrity_handlers}) {
        for (auto& h : group()) handlers.push_back(std::move(h));
    }
    for (auto& h : notification_handlers()) handlers.push_back(std::move(h));
    for (auto& h : views::view_handlers()) handlers.push_back(std::move(h));
    return handlers;
}

}  // namespace corvantide::api
