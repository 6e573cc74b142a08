/*
 * Answers web requests from a table of files held in memory. The request path loses its leading
 * slashes, an empty one becomes the index page, and the name is found by binary search. A miss
 * falls back to the index page, and a table without one gives a 404 text. The overloads without a
 * table argument pass the built-in table to the same code.
 */
#include "webui/dashboard_assets.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace corvantide::webui {

namespace {

// The size must follow the number of entries. With fewer entries than the size, the rest would be
// empty pairs, and a path ending in "." would match one and get an empty type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kContentTypes{{
    {"html", "text/html; charset=utf-8"},
    {"js", "application/javascript"},
    {"mjs", "application/javascript"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
}};

}  // namespace

std::span<const DashboardAsset> dashboard_assets() { return detail::kAssets; }

std::string_view content_type_for(std::string_view path) {
    const auto dot = path.rfind('.');
    // A path without a dot is compared whole, so "js" gets the script type. "app.min.js" gives
    // "js", and the comparison is case-sensitive.
    const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
    for (const auto& [e, type] : kContentTypes) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

std::optional<http::Response> serve_dashboard_asset(std::string_view path, std::span<const DashboardAsset> assets) {
    std::string with_slashes;
    std::string_view key = path;
    // The copy is made only when there is a backslash to replace. It is declared outside this
    // block because key points into it during the search.
    if (path.find('\\') != std::string_view::npos) {
        with_slashes.assign(path);
        std::replace(with_slashes.begin(), with_slashes.end(), '\\', '/');
        key = with_slashes;
    }
    auto it = std::lower_bound(assets.begin(), assets.end(), key,
                               [](const DashboardAsset& a, std::string_view k) { return a.path < k; });
    // lower_bound gives the first path not less than the key, which may be another file: with
    // "a.js" and "c.js" stored, "b.js" lands on "c.js". The search relies on the table's byte-wise
    // order.
    if (it == assets.end() || it->path != key) return std::nullopt;
    http::Response response;
    response.status = 200;
    response.headers.reserve(3);  // room for the CORS layer's headers
    response.headers.push_back({"Content-Type", std::string(content_type_for(path))});
    // The stored files live as long as the program: the answer refers to them instead of copying
    // (the script is close to a megabyte).
    response.static_body = it->bytes;
    return response;
}

std::optional<http::Response> serve_dashboard_asset(std::string_view path) {
    return serve_dashboard_asset(path, dashboard_assets());
}

http::Response serve_webui(const http::Request& request, std::span<const DashboardAsset> assets) {
    std::string_view path = request.path();
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    if (auto file = serve_dashboard_asset(path, assets)) return std::move(*file);
    // An unknown path such as "/settings/alerts" gets the index page with status 200, not a 404.
    if (auto index = serve_dashboard_asset("index.html", assets)) return std::move(*index);
    return http::Response::text(404, std::string(kNoFrontendText));
}

http::Response serve_webui(const http::Request& request) { return serve_webui(request, dashboard_assets()); }

}  // namespace corvantide::webui
