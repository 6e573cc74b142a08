// g++ 12 reports the variant of a received event as maybe uninitialised when try_recv is inlined
// here (a false positive of its variant storage); the warning is off for this file alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "support/event_drain.hpp"

#include <string>
#include <variant>

namespace corvantide::test {

std::vector<DrainedEvent> drain_events(core::Broadcast<models::WsEvent>::Receiver& receiver) {
    std::vector<DrainedEvent> out;
    while (auto r = receiver.try_recv()) {
        auto* e = std::get_if<models::WsEvent>(&*r);
        if (e == nullptr) continue;
        DrainedEvent d{std::string(models::ws_event_type(*e)), {}};
        auto json = models::ws_event_json(*e);
        const std::string prefix = "{\"type\":\"" + d.type + "\",\"data\":";
        if (json && json->starts_with(prefix) && json->ends_with("}"))
            d.data_json = json->substr(prefix.size(), json->size() - prefix.size() - 1);
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace corvantide::test

#pragma GCC diagnostic pop
