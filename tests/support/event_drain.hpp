#pragma once

#include <vector>

#include "core/broadcast.hpp"
#include "models/ws_event.hpp"

namespace corvantide::test {

// The live events waiting on the receiver, in order; lag notices are skipped.
std::vector<models::WsEvent> drain_events(core::Broadcast<models::WsEvent>::Receiver& receiver);

}  // namespace corvantide::test
