#pragma once

// The HTTP side of JSON request bodies: the content type check, the collection under the size limit,
// and the answers for each refusal. The JSON text itself is read by the JSON reader into the handler's
// target type (json::from_body); its failures are turned here into the 400 and 422 answers.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "json/record.hpp"

namespace corvantide::api {

inline constexpr std::size_t JSON_BODY_LIMIT = 2'097'152;

// The request body as the transport delivers it, read only for routes that take a JSON body.
class BodySource {
public:
    enum class Outcome { Complete, TooLarge, Failed };
    struct ReadResult {
        Outcome outcome = Outcome::Complete;
        std::string error;  // the transport's text for Failed
    };
    virtual ~BodySource() = default;
    // Reads the whole body into `into`, stopping as soon as more than `limit` bytes have arrived.
    virtual boost::asio::awaitable<ReadResult> read(std::string& into, std::size_t limit) = 0;
};

enum class JsonBodyRejectionKind { NotJsonContentType, BodyTooLarge, BodyReadFailed, MalformedJson, BodyShapeMismatch };

struct JsonBodyRejection {
    JsonBodyRejectionKind kind;
    std::string detail;  // the transport's text, or the reader's error detail

    int status() const noexcept;
    std::string text() const;
    Response response() const;
};

// "application/json", or any application type whose subtype has the +json suffix; case-insensitive,
// parameters allowed; the value must be visible ASCII (tabs allowed) and a well-formed media type.
bool is_json_content_type(std::string_view value);

// Steps before reading: the content type (the body is not read when it fails), then the whole body
// into `request.body` under JSON_BODY_LIMIT.
boost::asio::awaitable<std::expected<void, JsonBodyRejection>> collect_json_body(Request& request, BodySource& body);

// The answer for a failure of the JSON reader: text faults (syntax, early end, nesting) answer 400,
// JSON of the wrong shape for the target 422; the detail carries the error path and position.
JsonBodyRejection body_rejection(const json::Failure& failure);

// For handlers: the collected body read as T (a record with a `read_value` overload, or json::Value),
// only its first JSON value being examined; or the answer to send instead.
template <class T>
std::expected<T, Response> extract_json(const Request& request) {
    auto value = json::from_body<T>(request.body);
    if (!value) return std::unexpected(body_rejection(value.error()).response());
    return std::move(*value);
}

}  // namespace corvantide::api
