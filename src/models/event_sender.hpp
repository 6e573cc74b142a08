#pragma once

// The sending end of the live-event channel that every dashboard client reads.

#include "core/broadcast.hpp"
#include "models/ws_event.hpp"

namespace corvantide::models {

using EventSender = core::Broadcast<WsEvent>::Sender;

}  // namespace corvantide::models
