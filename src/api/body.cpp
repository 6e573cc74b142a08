/*
 * Decides whether a request's body may be taken as JSON, reads it into the request, and turns each
 * way this can fail into an HTTP status and a text. The Content-Type is checked before any of the
 * body is read, and the read is bounded by a size limit. Parsing happens elsewhere: its failures
 * come back through body_rejection() and are answered in the same form. The header helpers work on
 * views into the caller's string, which they shorten as they go.
 */
#include "api/body.hpp"

#include <fmt/format.h>

#include "http/message.hpp"

namespace corvantide::api {

namespace {

// Folds only A to Z, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Cuts the longest run of token characters off the front of s and returns it. An empty result
// means that s did not start with one, and s is then unchanged; callers treat that as a syntax
// error.
std::string_view take_token(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && http::is_tchar(s[n])) ++n;
    auto token = s.substr(0, n);
    s.remove_prefix(n);
    return token;
}

void skip_ws(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Parameters after the media type: `; name=value` with a token or quoted-string value.
bool parameters_well_formed(std::string_view s) {
    // Each pass consumes one parameter. For "; charset=utf-8" it takes the semicolon, the name,
    // the equals sign and the value, then finds the string empty and succeeds. ";;" fails, because
    // a name must follow the first semicolon unless the string ends there.
    while (true) {
        skip_ws(s);
        if (s.empty()) return true;
        if (s.front() != ';') return false;
        s.remove_prefix(1);
        skip_ws(s);
        if (s.empty()) return true;  // a trailing ";" names no parameter
        if (take_token(s).empty()) return false;
        // No blanks are skipped around the equals sign, so "charset = utf-8" is refused.
        if (s.empty() || s.front() != '=') return false;
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '"') {
            s.remove_prefix(1);
            bool closed = false;
            while (!s.empty()) {
                const char c = s.front();
                s.remove_prefix(1);
                // A backslash takes the next character with it, so an escaped quote does not close
                // the string. A backslash as the very last character leaves the string unclosed,
                // and the value is refused.
                if (c == '\\' && !s.empty()) {
                    s.remove_prefix(1);
                } else if (c == '"') {
                    closed = true;
                    break;
                }
            }
            if (!closed) return false;
        } else if (take_token(s).empty()) {
            return false;
        }
    }
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    // The unsigned type matters: bytes from 0x80 up compare as greater than 0x7E instead of as
    // negative numbers.
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    std::string_view s = value;
    const auto type = take_token(s);
    if (type.empty() || s.empty() || s.front() != '/') return false;
    s.remove_prefix(1);
    const auto subtype = take_token(s);
    if (subtype.empty() || !parameters_well_formed(s)) return false;
    if (!iequals(type, "application")) return false;
    if (iequals(subtype, "json")) return true;
    // The last plus sign decides: "application/problem+json" is accepted, "application/json+xml"
    // is not.
    const auto plus = subtype.rfind('+');
    return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

// Syntax errors give 400, while well-formed JSON of the wrong shape gives 422.
int JsonBodyRejection::status() const noexcept {
    switch (kind) {
        case JsonBodyRejectionKind::NotJsonContentType: return 415;
        case JsonBodyRejectionKind::BodyTooLarge: return 413;
        case JsonBodyRejectionKind::BodyReadFailed: return 400;
        case JsonBodyRejectionKind::MalformedJson: return 400;
        case JsonBodyRejectionKind::BodyShapeMismatch: return 422;
    }
    return 400;
}

std::string JsonBodyRejection::text() const {
    switch (kind) {
        case JsonBodyRejectionKind::NotJsonContentType: return "Expected request with `Content-Type: application/json`";
        case JsonBodyRejectionKind::BodyTooLarge: return "Failed to buffer the request body: length limit exceeded";
        case JsonBodyRejectionKind::BodyReadFailed: return fmt::format("Failed to buffer the request body: {}", detail);
        case JsonBodyRejectionKind::MalformedJson:
            return fmt::format("Failed to parse the request body as JSON: {}", detail);
        case JsonBodyRejectionKind::BodyShapeMismatch:
            return fmt::format("Failed to deserialize the JSON body into the target type: {}", detail);
    }
    return {};
}

Response JsonBodyRejection::response() const { return Response::text(status(), text()); }

// A missing Content-Type is refused like a wrong one. Both arguments are references held across
// the suspension, so the caller must keep them alive until the coroutine finishes.
boost::asio::awaitable<std::expected<void, JsonBodyRejection>> collect_json_body(Request& request, BodySource& body) {
    const auto type = request.header("Content-Type");
    if (!type || !is_json_content_type(*type)) {
        co_return std::unexpected(JsonBodyRejection{JsonBodyRejectionKind::NotJsonContentType, {}});
    }
    request.body.clear();
    auto read = co_await body.read(request.body, JSON_BODY_LIMIT);
    switch (read.outcome) {
        case BodySource::Outcome::Complete: co_return std::expected<void, JsonBodyRejection>{};
        case BodySource::Outcome::TooLarge:
            // Drops the part already read, so a refused request never carries half a body.
            request.body.clear();
            co_return std::unexpected(JsonBodyRejection{JsonBodyRejectionKind::BodyTooLarge, "length limit exceeded"});
        case BodySource::Outcome::Failed:
            request.body.clear();
            co_return std::unexpected(JsonBodyRejection{JsonBodyRejectionKind::BodyReadFailed, std::move(read.error)});
    }
    co_return std::expected<void, JsonBodyRejection>{};
}

JsonBodyRejection body_rejection(const json::Failure& failure) {
    // Only a Data failure means that the text was valid JSON; every other kind counts as
    // malformed.
    const auto kind = failure.kind == json::FailureKind::Data ? JsonBodyRejectionKind::BodyShapeMismatch
                                                              : JsonBodyRejectionKind::MalformedJson;
    return JsonBodyRejection{kind, failure.detail()};
}

}  // namespace corvantide::api
