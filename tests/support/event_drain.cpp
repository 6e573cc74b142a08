// g++ 12 reports the variant of a received event as maybe uninitialised when try_recv is inlined
// here (a false positive of its variant storage); the warning is off for this file alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "support/event_drain.hpp"

#include <variant>

namespace corvantide::test {

std::vector<models::WsEvent> drain_events(core::Broadcast<models::WsEvent>::Receiver& receiver) {
    std::vector<models::WsEvent> out;
    while (auto r = receiver.try_recv()) {
        if (auto* e = std::get_if<models::WsEvent>(&*r)) out.push_back(*e);
    }
    return out;
}

}  // namespace corvantide::test

#pragma GCC diagnostic pop
