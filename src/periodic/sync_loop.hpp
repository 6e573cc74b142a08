#pragma once

// The sync loop: every 5 minutes one exchange with the sync server, and its outcome in the log.

#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace corvantide::periodic {

// One exchange: the number of signatures updated, or why it failed.
using SyncExchange = std::function<boost::asio::awaitable<core::Result<std::size_t>>()>;

struct SyncOptions {
    std::chrono::nanoseconds period{std::chrono::seconds(300)};
};

// Never returns. The first exchange starts at once; a tick that fell due during a long exchange
// follows it at once. No setting gates an exchange.
boost::asio::awaitable<core::Status> sync_loop(SyncExchange exchange, SyncOptions options = {});

}  // namespace corvantide::periodic
