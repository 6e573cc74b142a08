/*
 * Builds each live event from a const payload, which the caller can go on using.
 */
#include "capture/analysis/live_events.hpp"

namespace corvantide::capture::analysis {

models::WsEvent to_ws_event(const ThreatDetectedPayload& payload) { return models::WsEvent(payload); }

models::WsEvent to_ws_event(const NewConnectionPayload& payload) { return models::WsEvent(payload); }

}  // namespace corvantide::capture::analysis
