#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace corvantide::main {

// The start-up sequence, run on the main thread's own context: every step in order, then the service
// join. Returns only when every service has ended (success) or a fatal step failed (its error).
boost::asio::awaitable<core::Status> async_main(core::Runtime& runtime);

}  // namespace corvantide::main
