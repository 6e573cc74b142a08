#pragma once

// The byte stream under the live feed's WebSocket. Beast bounds whole messages but not single frames,
// and it answers a client's protocol fault with a close frame of its own, where the feed is meant to
// end such a client without a word. This layer watches the frame headers that pass in both
// directions: a client frame over the frame limit fails the read here, below the WebSocket layer, and
// the close frames that layer writes for a fault are kept off the wire. A write that moves no byte
// for the stall limit closes the connection: a client that stops reading would otherwise hold its
// send task in that write, and the connection, for as long as it stays. Beast types: src/api only.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace corvantide::api::websocket {

// Follows the frame boundaries of one direction of a WebSocket byte stream, a header at a time, and
// skips payloads by count; headers may arrive split across reads.
class FrameScanner {
public:
    struct Header {
        bool fin = false;
        std::uint8_t opcode = 0;
        bool masked = false;
        std::uint64_t length = 0;
    };

    // Passes every header completed by `bytes` to `on_header`; stops and returns false as soon as
    // that returns false.
    template <class OnHeader>
    bool feed(std::span<const std::uint8_t> bytes, OnHeader&& on_header) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            if (payload_left_ > 0) {
                const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size() - at));
                payload_left_ -= skip;
                at += skip;
                continue;
            }
            head_[have_++] = bytes[at++];
            if (have_ < head_size()) continue;
            const Header header = decode();
            have_ = 0;
            payload_left_ = header.length;
            if (!on_header(header)) return false;
        }
        return true;
    }

    // True between frames: the next byte is the first of a header.
    bool at_boundary() const noexcept { return have_ == 0 && payload_left_ == 0; }

private:
    std::size_t head_size() const noexcept {
        if (have_ < 2) return 2;
        const std::uint8_t short_length = head_[1] & 0x7F;
        const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
        return 2 + extended + ((head_[1] & 0x80) != 0 ? 4 : 0);
    }

    Header decode() const noexcept {
        Header h;
        h.fin = (head_[0] & 0x80) != 0;
        h.opcode = head_[0] & 0x0F;
        h.masked = (head_[1] & 0x80) != 0;
        const std::uint8_t short_length = head_[1] & 0x7F;
        const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
        if (extended == 0) {
            h.length = short_length;
        } else {
            for (std::size_t i = 0; i < extended; ++i) h.length = (h.length << 8) | head_[2 + i];
        }
        return h;
    }

    std::array<std::uint8_t, 14> head_{};
    std::size_t have_ = 0;
    std::uint64_t payload_left_ = 0;
};

// The close codes the WebSocket layer sends by itself when a client breaks the protocol, sends bad
// text or too large a message.
inline bool is_fault_close_code(std::uint16_t code) noexcept { return code == 1002 || code == 1007 || code == 1009; }

template <class NextLayer>
class GuardedTransport {
public:
    using next_layer_type = NextLayer;
    using executor_type = typename NextLayer::executor_type;

    // A zero `write_stall` lets writes wait for ever.
    GuardedTransport(NextLayer next, std::uint64_t max_client_frame,
                     std::chrono::steady_clock::duration write_stall = {})
        : next_(std::move(next)),
          max_client_frame_(max_client_frame),
          write_stall_(write_stall),
          stall_timer_(next_.get_executor()),
          watch_(std::make_shared<WriteWatch>(WriteWatch{&next_, 0})) {}
    GuardedTransport(const GuardedTransport&) = delete;
    GuardedTransport& operator=(const GuardedTransport&) = delete;
    // The stall timer's handler may still be queued when the transport goes.
    ~GuardedTransport() { watch_->next = nullptr; }

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }

    // While set, writes are taken without reaching the connection: the session answers the upgrade
    // itself, so the layer's own answer is not sent.
    void discard_writes(bool on) noexcept { discard_ = on; }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return boost::asio::async_initiate<ReadHandler, void(boost::beast::error_code, std::size_t)>(
            [this](auto h, const MutableBufferSequence& b) {
                ReadOp<std::decay_t<decltype(h)>, MutableBufferSequence>(std::move(h), *this, b);
            },
            handler, buffers);
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return boost::asio::async_initiate<WriteHandler, void(boost::beast::error_code, std::size_t)>(
            [this](auto h, const ConstBufferSequence& b) {
                WriteOp<std::decay_t<decltype(h)>, ConstBufferSequence>(std::move(h), *this, b);
            },
            handler, buffers);
    }

private:
    template <class Buffers, class F>
    static bool each_span(const Buffers& buffers, std::size_t n, F&& f) {
        const auto prefix = boost::beast::buffers_prefix(n, buffers);
        for (auto it = boost::asio::buffer_sequence_begin(prefix); it != boost::asio::buffer_sequence_end(prefix);
             ++it) {
            const boost::asio::const_buffer piece(*it);
            if (!f(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(piece.data()), piece.size()))) {
                return false;
            }
        }
        return true;
    }

    // False when what the client sent ends its read side.
    template <class Buffers>
    bool inspect_read(const Buffers& buffers, std::size_t n) {
        return each_span(buffers, n, [this](std::span<const std::uint8_t> bytes) {
            return in_.feed(bytes, [this](const FrameScanner::Header& h) {
                if (h.opcode == 0x8) client_closed_ = true;
                return h.length <= max_client_frame_;
            });
        });
    }

    template <class Buffers>
    void note_written(const Buffers& buffers, std::size_t n) {
        each_span(buffers, n, [this](std::span<const std::uint8_t> bytes) {
            return out_.feed(bytes, [](const FrameScanner::Header&) { return true; });
        });
    }

    // How many bytes at the front of `buffers` belong to a fault close frame to keep off the wire; 0
    // when they are to be written. The answer to a client's own close goes out as usual.
    template <class Buffers>
    std::size_t fault_close_bytes(const Buffers& buffers, std::size_t size) {
        if (drop_left_ > 0) return take_drop(size);
        if (client_closed_ || !out_.at_boundary() || size < 4) return 0;
        std::array<std::uint8_t, 4> head{};
        boost::asio::buffer_copy(boost::asio::buffer(head), buffers);
        const std::uint8_t length = head[1];  // a server frame is unmasked; a close payload fits in 125
        if (head[0] != 0x88 || length < 2 || length > 125) return 0;
        if (!is_fault_close_code(static_cast<std::uint16_t>((head[2] << 8) | head[3]))) return 0;
        drop_left_ = 2u + length;
        return take_drop(size);
    }

    std::size_t take_drop(std::size_t size) noexcept {
        const std::size_t n = std::min(size, drop_left_);
        drop_left_ -= n;
        return n;
    }

    template <class Handler, class Buffers>
    class ReadOp : public boost::beast::async_base<Handler, executor_type> {
    public:
        ReadOp(Handler&& h, GuardedTransport& self, const Buffers& buffers)
            : boost::beast::async_base<Handler, executor_type>(std::move(h), self.get_executor()),
              self_(self),
              buffers_(buffers) {
            if (self_.read_failed_) {
                this->complete(false, boost::asio::error::make_error_code(boost::asio::error::message_size), 0);
                return;
            }
            // The operation moves into the handler below; the buffers passed must not be its own.
            const Buffers buffers_copy = buffers_;
            self_.next_.async_read_some(buffers_copy, std::move(*this));
        }

        void operator()(boost::beast::error_code ec, std::size_t n) {
            if (!ec && !self_.inspect_read(buffers_, n)) {
                self_.read_failed_ = true;
                ec = boost::asio::error::make_error_code(boost::asio::error::message_size);
                n = 0;
            }
            this->complete_now(ec, n);
        }

    private:
        GuardedTransport& self_;
        Buffers buffers_;
    };

    // What the stall timer's handler reaches; it outlives the transport.
    struct WriteWatch {
        NextLayer* next;
        std::uint64_t write = 0;  // numbers the writes, so a late expiry of an earlier one does nothing
    };

    void watch_write() {
        if (write_stall_ <= std::chrono::steady_clock::duration::zero()) return;
        const std::uint64_t write = ++watch_->write;
        stall_timer_.expires_after(write_stall_);
        stall_timer_.async_wait([watch = watch_, write](const boost::beast::error_code& ec) {
            if (ec || watch->next == nullptr || watch->write != write) return;
            // The pending write, and the read beside it, complete with an error: the session ends.
            boost::beast::error_code ignored;
            boost::beast::get_lowest_layer(*watch->next).socket().close(ignored);
        });
    }

    void end_watch() {
        if (write_stall_ <= std::chrono::steady_clock::duration::zero()) return;
        ++watch_->write;
        stall_timer_.cancel();
    }

    template <class Handler, class Buffers>
    class WriteOp : public boost::beast::async_base<Handler, executor_type> {
    public:
        WriteOp(Handler&& h, GuardedTransport& self, const Buffers& buffers)
            : boost::beast::async_base<Handler, executor_type>(std::move(h), self.get_executor()),
              self_(self),
              buffers_(buffers) {
            const std::size_t size = boost::asio::buffer_size(buffers_);
            if (self_.discard_) {
                this->complete(false, boost::beast::error_code(), size);
                return;
            }
            if (const std::size_t dropped = self_.fault_close_bytes(buffers_, size); dropped > 0) {
                this->complete(false, boost::beast::error_code(), dropped);
                return;
            }
            const Buffers buffers_copy = buffers_;
            self_.watch_write();
            self_.next_.async_write_some(buffers_copy, std::move(*this));
        }

        void operator()(boost::beast::error_code ec, std::size_t n) {
            self_.end_watch();
            self_.note_written(buffers_, n);
            this->complete_now(ec, n);
        }

    private:
        GuardedTransport& self_;
        Buffers buffers_;
    };

    NextLayer next_;
    const std::uint64_t max_client_frame_;
    const std::chrono::steady_clock::duration write_stall_;
    boost::asio::steady_timer stall_timer_;
    std::shared_ptr<WriteWatch> watch_;
    FrameScanner in_;
    FrameScanner out_;
    bool discard_ = false;
    bool read_failed_ = false;
    bool client_closed_ = false;
    std::size_t drop_left_ = 0;
};

// The WebSocket layer ends a connection through these after a close; they act on the connection below.
template <class NextLayer>
void teardown(boost::beast::role_type role, GuardedTransport<NextLayer>& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, GuardedTransport<NextLayer>& stream, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace corvantide::api::websocket
