#pragma once

// The payloads of the two live events that detection publishes, in their wire key order, and
// their wrapping as a `WsEvent`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "models/ws_event.hpp"

namespace corvantide::capture::analysis {

// The feed's own payloads; analysis fills them and wraps them as events.
using ThreatDetectedPayload = models::ThreatDetectedEvent;

using NewConnectionPayload = models::NewConnectionEvent;

// The live-feed variants of the two payloads.
models::WsEvent to_ws_event(const ThreatDetectedPayload& payload);
models::WsEvent to_ws_event(const NewConnectionPayload& payload);

}  // namespace corvantide::capture::analysis
