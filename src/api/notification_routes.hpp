#pragma once

// The notification settings routes and the test message.

#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/router.hpp"
#include "models/threat_alert.hpp"

namespace corvantide::api {

// The sample alert of the test route, stamped `now`.
models::AlertNotification test_alert(std::chrono::system_clock::time_point now);

// GET /api/notifications/config: the settings with the secrets masked; POST /api/notifications/config:
// a whole NotificationConfig body, stored secrets kept when not resent; POST /api/notifications/test:
// queues a sample critical alert and answers at once.
std::vector<NamedHandler> notification_handlers();

}  // namespace corvantide::api
