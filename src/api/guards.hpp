#pragma once

// The two layers in front of the router: the loopback Host guard, which defends the loopback-only API
// against DNS rebinding, and the CORS policy, which lets pages of the agent itself (port 7878) and of the
// dashboard's development server (port 5173) call it.

#include <optional>
#include <string_view>

#include "api/http.hpp"

namespace corvantide::api {

inline constexpr std::string_view kHostRefusalText = "Host non autorisé (anti DNS-rebinding)";
inline constexpr std::string_view kOriginRefusalText = "Origine non autorisée";
inline constexpr std::string_view kDuplicateHostText = "En-tête Host en double";
inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

// The name that the Host header names, its port dropped; empty when the header is missing or holds a
// byte other than visible ASCII and tab.
std::string_view host_name_of(const Request& request);
// True when the Host header names the loopback interface ("127.0.0.1", "localhost", "::1", exactly).
bool host_allowed(const Request& request);
Response host_refusal();
// A request naming its host twice: proxies and this guard could each read a different one.
bool duplicate_host(const Request& request);
Response duplicate_host_refusal();

// The request's Origin when it is one of the allowed origins, compared byte for byte.
std::optional<std::string_view> allowed_origin(const Request& request);
// A request that is not a preflight and names an Origin outside the allowed ones: a page from
// elsewhere driving the browser against the loopback API. Such requests are refused outright rather
// than served with the answer merely hidden from the page, since the request itself can change state.
bool origin_refused(const Request& request);
Response origin_refusal();

// The answer to any OPTIONS request.
Response cors_preflight(const Request& request);
// Adds the policy's headers to an answer that is going back out through the layer.
void add_cors_headers(Response& response, const Request& request);

}  // namespace corvantide::api
