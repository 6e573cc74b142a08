/*
 * Judges a request by its Host and Origin headers alone and builds the matching refusals and CORS
 * headers. Host must reduce to a loopback name, while Origin may be absent but must match a fixed
 * list when present. No state is kept between calls.
 */
#include "api/guards.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace corvantide::api {

namespace {

constexpr std::array<std::string_view, 3> kLoopbackNames{"127.0.0.1", "localhost", "::1"};
constexpr std::array<std::string_view, 4> kAllowedOrigins{"http://127.0.0.1:7878", "http://localhost:7878",
                                                          "http://127.0.0.1:5173", "http://localhost:5173"};

bool visible_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

}  // namespace

// "localhost:7878" yields "localhost" and "[::1]:7878" yields "::1". A bare "::1" is cut at its
// first colon and yields an empty name, which matches no loopback name, so IPv6 hosts need their
// brackets.
std::string_view host_name_of(const Request& request) {
    auto value = request.header("Host");
    if (!value || !visible_ascii(*value)) return {};
    std::string_view host = *value;
    if (host.starts_with('[')) {
        host.remove_prefix(1);
        return host.substr(0, host.find(']'));
    }
    return host.substr(0, host.find(':'));
}

bool host_allowed(const Request& request) {
    const std::string_view name = host_name_of(request);
    for (auto allowed : kLoopbackNames) {
        if (name == allowed) return true;
    }
    return false;
}

Response host_refusal() { return Response::text(403, std::string(kHostRefusalText)); }

bool duplicate_host(const Request& request) {
    return std::count_if(request.headers.begin(), request.headers.end(),
                         [](const Header& h) { return header_name_equals(h.name, "Host"); }) > 1;
}

Response duplicate_host_refusal() { return Response::text(400, std::string(kDuplicateHostText)); }

// The returned view is the entry of the constant list, not the header's text, so it stays valid
// after the request is gone.
std::optional<std::string_view> allowed_origin(const Request& request) {
    auto origin = request.header("Origin");
    if (!origin) return std::nullopt;
    for (auto allowed : kAllowedOrigins) {
        if (*origin == allowed) return allowed;
    }
    return std::nullopt;
}

bool origin_refused(const Request& request) {
    // OPTIONS passes whatever its origin; the preflight answer then simply lacks
    // Access-Control-Allow-Origin for an unlisted one, and the browser stops there.
    if (request.method == Method::Options) return false;
    // A request without Origin, as command-line clients send, is not refused.
    return request.header("Origin").has_value() && !allowed_origin(request).has_value();
}

Response origin_refusal() { return Response::text(403, std::string(kOriginRefusalText)); }

Response cors_preflight(const Request& request) {
    Response response = Response::empty(200);
    add_cors_headers(response, request);
    response.add_header("Access-Control-Allow-Methods", "*");
    response.add_header("Access-Control-Allow-Headers", "*");
    return response;
}

void add_cors_headers(Response& response, const Request& request) {
    if (auto origin = allowed_origin(request)) {
        response.set_header("Access-Control-Allow-Origin", std::string(*origin));
    }
    // Vary goes out even when no origin matched, so that a cache does not reuse this answer for
    // another origin.
    response.add_header("Vary", std::string(kCorsVary));
}

}  // namespace corvantide::api
