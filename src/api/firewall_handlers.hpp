#pragma once

#include <vector>

#include "api/router.hpp"

namespace corvantide::api {

// The firewall views (rules, alerts, policies, status) and actions (block and unblock of addresses and
// programs, delete all, set policy, resolve alert).
std::vector<NamedHandler> firewall_handlers();

}  // namespace corvantide::api
