#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "main/shutdown.hpp"

namespace corvantide::main {

// The start-up sequence, run on the main thread's own context: every step in order, then the service
// join. Returns when every service has ended or the agent has stopped on `stop` (success), or when a
// fatal step failed (its error).
boost::asio::awaitable<core::Status> async_main(core::Runtime& runtime, StopRequest& stop);

}  // namespace corvantide::main
