/*
 * Terminates TLS on a loopback port and relays the decrypted bytes to a plain TCP backend, using
 * coroutines on one io_context. The constructor loads the certificate, starts listening and then
 * launches the thread that runs the context. From there accept_loop hands an accepted socket to
 * serve, which handshakes, connects to the backend and runs one pump per direction. Because a
 * single thread runs the handlers, connection state needs no lock.
 */
#include "fakes/tls_proxy.hpp"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/child_process.hpp"

namespace corvantide::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {
// With this token an I/O error comes back as the first tuple element instead of an exception, so a
// dropped connection ends its coroutine through co_return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
        // End of stream is reported as an error too, so a normal close and a failure both leave
        // the loop here.
        if (ec || n == 0) co_return;
        // async_write completes only after n bytes are sent or an error occurs, so buf is free
        // again for the next read.
        auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf, n), use_tuple);
        if (wec) co_return;
    }
}
}  // namespace

TestCertificate make_test_certificate(const std::filesystem::path& dir) {
    TestCertificate c{dir / "cert.pem", dir / "key.pem"};
    auto r = platform::run_child({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                  "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                                  c.key.string(), "-out", c.cert.string()});
    if (!r || !r->succeeded()) {
        ADD_FAILURE() << "openssl could not make a test certificate: " << (r ? r->error_output : r.error().message());
        return {};
    }
    return c;
}

struct TlsProxy::Impl {
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::uint16_t backend = 0;
    std::thread thread;

    asio::awaitable<void> serve(tcp::socket socket) {
        // Shared ownership, because the detached pump started below can still hold the stream
        // after serve has returned.
        auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), tls);
        auto [hec] = co_await stream->async_handshake(ssl::stream_base::server, use_tuple);
        if (hec) co_return;
        auto upstream = std::make_shared<tcp::socket>(io);
        auto [cec] = co_await upstream->async_connect({asio::ip::make_address("127.0.0.1"), backend}, use_tuple);
        if (cec) co_return;
        // The reply direction ends the connection: the backend closes when it is done answering.
        asio::co_spawn(
            io, [stream, upstream]() -> asio::awaitable<void> { co_await pump(*stream, *upstream); }, asio::detached);
        co_await pump(*upstream, *stream);
        boost::system::error_code ignored;
        co_await stream->async_shutdown(use_tuple);
        upstream->close(ignored);
        stream->lowest_layer().close(ignored);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

TlsProxy::TlsProxy(std::uint16_t backend_port, const TestCertificate& certificate) : impl_(std::make_unique<Impl>()) {
    impl_->backend = backend_port;
    impl_->tls.use_certificate_chain_file(certificate.cert.string());
    impl_->tls.use_private_key_file(certificate.key.string(), ssl::context::pem);
    // Port 0 makes the kernel pick a free port, which port() reads back from the acceptor.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // The accept loop is queued before the thread starts, since run() returns at once when the
    // context has no work.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

TlsProxy::~TlsProxy() {
    // stop() makes run() return without waiting for open connections; the join must finish before
    // impl_ is destroyed, as the thread uses its io_context.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t TlsProxy::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string TlsProxy::base_url() const { return fmt::format("https://127.0.0.1:{}", port()); }

}  // namespace corvantide::test
