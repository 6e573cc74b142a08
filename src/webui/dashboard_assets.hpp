#pragma once

// The dashboard's files, stored inside the program at build time, and their serving: any path that no
// API route takes gets the stored file of that name, or the index page so that the dashboard's own
// client-side routes load.

#include <optional>
#include <span>
#include <string_view>

#include "http/message.hpp"

namespace corvantide::webui {

struct DashboardAsset {
    std::string_view path;  // relative, forward slashes; the table is sorted by it, byte-wise
    std::string_view bytes;
};

namespace detail {
extern const std::span<const DashboardAsset> kAssets;  // generated from dashboard/dist
}

inline constexpr std::string_view kNoFrontendText =
    "Interface non disponible : le frontend n'a pas été buildé (npm run build).";

std::span<const DashboardAsset> dashboard_assets();

// The content type for a path by the text after its last "."; "application/octet-stream" otherwise.
std::string_view content_type_for(std::string_view path);

// The stored file of `path` (backslashes read as "/"), or nothing.
std::optional<http::Response> serve_dashboard_asset(std::string_view path);
std::optional<http::Response> serve_dashboard_asset(std::string_view path, std::span<const DashboardAsset> assets);

// The router's fallback for every method and every path no route matches.
http::Response serve_webui(const http::Request& request);
http::Response serve_webui(const http::Request& request, std::span<const DashboardAsset> assets);

}  // namespace corvantide::webui
