#pragma once

// Plain request and response values shared by the API's router, layers and handlers and by the
// dashboard files. They carry no Beast type, so that handler files compile without the HTTP library;
// only the API server translates.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace corvantide::http {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Patch, Options, Other };

// The method's token as it appears in a request line ("GET"); "OTHER" for Other.
std::string_view method_name(Method method) noexcept;
Method parse_method(std::string_view token) noexcept;

struct Header {
    std::string name;
    std::string value;
};

// A character of an RFC 9110 token: what header names and media types are made of.
constexpr bool is_tchar(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~': return true;
        default: return false;
    }
}

// ASCII case-insensitive comparison of header names.
bool header_name_equals(std::string_view a, std::string_view b) noexcept;

struct Request {
    Method method = Method::Get;
    std::string method_text;  // as sent; kept for methods outside the enumeration
    std::string target;       // the request target as sent: path and query
    std::vector<Header> headers;
    std::string body;  // filled only for routes that read a body

    // The first value of a header, or nothing.
    std::optional<std::string_view> header(std::string_view name) const;
    // The target's path: before the first "?", percent-escapes left as they are.
    std::string_view path() const;
    // The target's query string: after the first "?", without it; empty when there is none.
    std::string_view query() const;
};

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

// A body made while it is sent, for answers too large to hold whole. The transport asks for one
// piece at a time and sends it before asking for the next.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The next piece, or none once the body is complete. An error ends the answer unfinished: the
    // connection is closed without the body's end, so the client cannot take it for a whole file.
    virtual boost::asio::awaitable<core::Result<std::optional<std::string>>> next() = 0;
};

struct Response {
    int status = 200;
    std::vector<Header> headers;
    std::string body;
    // Bytes that live as long as the program (the embedded dashboard files), sent without a copy.
    // When set, they are the answer's body and `body` stays empty.
    std::string_view static_body;
    // When set, the body comes from the stream instead, sent in chunks as it is made; `body` and
    // `static_body` stay empty.
    std::shared_ptr<BodyStream> stream;

    // The bytes that go out as the answer's body.
    std::string_view payload() const noexcept { return static_body.empty() ? std::string_view(body) : static_body; }

    static Response text(int status, std::string body);
    static Response json(int status, std::string body);
    static Response empty(int status);

    std::optional<std::string_view> header(std::string_view name) const;
    // Replaces every header of this name with one of the given value.
    void set_header(std::string_view name, std::string value);
    void add_header(std::string_view name, std::string value);
};

}  // namespace corvantide::http
