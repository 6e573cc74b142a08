#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace corvantide::core {
class BlockingPool;
}

namespace corvantide::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One outgoing HTTP(S) request. TLS peers are always verified against the system's trust roots;
// `ca_file` only adds a bundle (tests with their own certificate).
struct HttpRequest {
    std::string method = "GET";
    std::string url{};
    HttpHeaders headers{};                      // sent as given, "Name: value"
    std::string body{};                         // sent when not empty (or always for POST/PUT)
    std::chrono::milliseconds timeout{30'000};  // whole exchange: connect, send, read the full body
    std::size_t max_body_bytes = 64u << 20;     // a larger answer is refused, not truncated
    bool follow_redirects = true;
    long max_redirects = 10;
    std::string ca_file{};
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers{};  // of the final response, names as received
    std::string body{};

    // First header with this name (case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

// Errors that happen after the status line arrived (the body could not be read whole) start with this.
inline constexpr std::string_view kBodyErrorPrefix = "error reading response body: ";
bool is_body_error(const core::Error& error) noexcept;

// Blocking; run it on the blocking pool. Transport failures (resolution, connection, TLS, time-out,
// oversized body) are errors; any HTTP status, 4xx and 5xx included, is a response.
core::Result<HttpResponse> http_send(const HttpRequest& request);

// `http_send` on the blocking pool, resuming on the caller's executor.
boost::asio::awaitable<core::Result<HttpResponse>> http_send_async(core::BlockingPool& pool, HttpRequest request);

// The standard reason phrase of a status code, empty when it has none.
std::string_view http_reason_phrase(int status);

// "404 Not Found", or "599 <unknown status code>" for a code without a standard phrase.
std::string http_status_text(int status);

// Decompresses a whole gzip member. Truncated or corrupt data is an error; output beyond `max_output`
// is refused.
core::Result<std::string> gunzip(std::string_view compressed, std::size_t max_output);

// Makes the connections of a libcurl easy handle (`CURL*`) close-on-exec, which libcurl's own sockets
// are not.
void open_sockets_close_on_exec(void* curl_easy);

// Percent-encodes for application/x-www-form-urlencoded bodies and query values.
std::string form_urlencode(std::string_view text);

}  // namespace corvantide::platform
