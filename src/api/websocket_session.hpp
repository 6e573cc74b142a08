#pragma once

// The switched connection of one WebSocket client. Beast types: include only inside src/api.

#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/http.hpp"
#include "models/event_sender.hpp"

namespace corvantide::api::websocket {

// Answers the upgrade (101, with `extra_headers` from the layers) and runs the client's session until
// its send or receive task ends; the other task goes on until its own end. A write to the client
// that moves no byte for `write_stall` closes the connection.
boost::asio::awaitable<void> websocket_session(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                                               boost::beast::http::request<boost::beast::http::string_body> request,
                                               std::vector<Header> extra_headers, models::EventSender events,
                                               std::chrono::milliseconds write_stall);

}  // namespace corvantide::api::websocket
