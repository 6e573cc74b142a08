#pragma once

#include <string>
#include <vector>

#include "core/broadcast.hpp"
#include "models/ws_event.hpp"

namespace corvantide::test {

// A live event as the feed writes it: its type and its "data" object's JSON text.
struct DrainedEvent {
    std::string type;
    std::string data_json;
};

// The live events waiting on the receiver, in order; lag notices are skipped.
std::vector<DrainedEvent> drain_events(core::Broadcast<models::WsEvent>::Receiver& receiver);

}  // namespace corvantide::test
