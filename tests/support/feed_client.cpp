/*
 * Runs a blocking WebSocket client on its own thread inside a named network namespace and collects
 * the feed's messages for a test to search. The thread retries the connection, performs the
 * handshake and reads until an error or a close; mutex_ guards messages_ between it and the
 * searching methods. The destructor and close_code join the thread, so both block until the feed
 * has ended.
 */
#include "support/feed_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "support/netns.hpp"
#include "support/wait.hpp"

namespace corvantide::test {

namespace asio = boost::asio;
namespace bws = boost::beast::websocket;

FeedClient::FeedClient(std::string netns) : netns_(std::move(netns)) {
    thread_ = std::thread([this] { (void)run_in_named_netns(netns_, [this] { run(); }); });
}

FeedClient::~FeedClient() {
    if (thread_.joinable()) thread_.join();
}

bool FeedClient::saw(const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& m : messages_)
        if (m.find(text) != std::string::npos) return true;
    return false;
}

// All the texts must occur in one and the same message; matches spread over several do not count.
bool FeedClient::saw_all(const std::vector<std::string>& texts) const {
    std::lock_guard lock(mutex_);
    for (const auto& m : messages_) {
        bool all = true;
        for (const auto& t : texts) all = all && m.find(t) != std::string::npos;
        if (all) return true;
    }
    return false;
}

// The join comes first because the thread writes close_code_ without the lock as its last step.
int FeedClient::close_code() {
    if (thread_.joinable()) thread_.join();
    return close_code_;
}

void FeedClient::run() {
    using namespace std::chrono_literals;
    asio::io_context io;
    bws::stream<asio::ip::tcp::socket> ws(io);
    boost::system::error_code ec;
    const bool listening = wait_until(
        [&] {
            // Closing first gives each attempt a fresh socket, since connect reopens a closed one.
            ws.next_layer().close(ec);
            ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), 7878}, ec);
            return !ec;
        },
        60s, 100ms);
    if (!listening) return;
    // A feed that never ends fails the read instead of hanging the test.
    const timeval limit{60, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws.handshake("127.0.0.1:7878", "/ws", ec);
    if (ec) return;
    connected_ = true;
    for (;;) {
        // A new buffer for each read keeps messages apart, and the lock is taken only after the
        // blocking read so searches are not held up.
        boost::beast::flat_buffer buffer;
        ws.read(buffer, ec);
        if (ec) break;
        std::lock_guard lock(mutex_);
        messages_.push_back(boost::beast::buffers_to_string(buffer.data()));
    }
    // Only a proper WebSocket close sets the code; a time-out or dropped connection leaves it
    // unchanged.
    if (ec == bws::error::closed) close_code_ = ws.reason().code;
}

}  // namespace corvantide::test
