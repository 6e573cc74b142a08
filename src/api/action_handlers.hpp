#pragma once

// The API's write side besides the firewall, one group of handlers per subject, each group in its
// own file; built_handlers() gathers them.

#include <string>
#include <vector>

#include "api/http.hpp"
#include "api/router.hpp"
#include "core/error.hpp"
#include "json/value.hpp"

namespace corvantide::api {

std::vector<NamedHandler> whitelist_handlers();
std::vector<NamedHandler> safe_range_handlers();
std::vector<NamedHandler> deception_handlers();
std::vector<NamedHandler> playbook_handlers();
std::vector<NamedHandler> incident_handlers();
std::vector<NamedHandler> pcap_handlers();
std::vector<NamedHandler> settings_action_handlers();
std::vector<NamedHandler> integrity_handlers();

// 200 with the value's compact text.
inline Response json_answer(const json::Value& value) { return Response::json(200, json::to_text(value)); }
// 500 "DB error: {}" with the database's own message.
inline Response db_error_answer(const core::Error& error) {
    return Response::text(500, "DB error: " + error.message());
}

}  // namespace corvantide::api
