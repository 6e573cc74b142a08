/*
 * Sends one HTTP request from a worker thread that has moved into the given network namespace,
 * leaving the caller's thread where it was. The worker enters the namespace, connects with
 * retries, writes the request and reads the response. A failed step returns early and leaves the
 * reply empty. The caller waits in join, so the worker can fill the local variable by reference.
 */
#include "support/netns_http.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "support/wait.hpp"

namespace corvantide::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::optional<HttpReply> http_in_netns(const std::string& netns, const std::string& method, const std::string& target,
                                       std::chrono::seconds limit) {
    std::optional<HttpReply> reply;
    std::thread worker([&] {
        const int fd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        // The network namespace is per thread: only this thread moves.
        const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (!entered) return;

        // Created after the move, since a socket belongs to the namespace its thread is in when it
        // is opened.
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        const bool connected = wait_until(
            [&] {
                // Each attempt starts from a closed socket, which connect opens again; the result
                // of connect replaces that of close in `ec`.
                socket.close(ec);
                socket.connect({asio::ip::make_address("127.0.0.1"), 7878}, ec);
                return !ec;
            },
            limit, std::chrono::milliseconds(50));
        if (!connected) return;
        // A synchronous read has no deadline of its own.
        timeval tv{};
        tv.tv_sec = static_cast<long>(limit.count());
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

        // 11 stands for HTTP/1.1.
        http::request<http::string_body> req{http::string_to_verb(method), target, 11};
        req.set(http::field::host, "127.0.0.1:7878");
        req.prepare_payload();
        http::write(socket, req, ec);
        if (ec) return;
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res, ec);
        if (ec) return;
        // Set only once a whole response has been parsed. An error status such as 404 is still a
        // reply.
        reply = HttpReply{static_cast<int>(res.result_int()), res.body()};
    });
    worker.join();
    return reply;
}

}  // namespace corvantide::test
