#pragma once

// Runs one awaitable to its end on an io_context the benchmark owns, for benches that drive the
// agent's asynchronous stores from a plain loop.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace corvantide::bench {

template <class T>
T await_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
    io.restart();
    io.run();
    return std::move(*out);
}

}  // namespace corvantide::bench
