/*
 * Builds the JSON answer for list_safe_ranges in one pass over KNOWN_SAFE_RANGES, putting each
 * row's object both in a flat list in table order and in a list for its owner; safe_range_handlers
 * hands the handler out by name.
 */
#include <map>
#include <string>

#include "api/action_handlers.hpp"
#include "capture/detectors/suppression.hpp"

namespace corvantide::api {

namespace {

namespace asio = boost::asio;

std::string_view category_label(std::string_view category) {
    if (category == "cloud") return "Cloud Provider";
    if (category == "cdn") return "CDN / Edge";
    if (category == "update") return "Software Update";
    if (category == "messaging") return "Messaging / VoIP";
    // An unknown category is its own label; the view then points at the caller's text and lives no
    // longer than it.
    return category;
}

asio::awaitable<Response> list_safe_ranges(RouteContext&) {
    json::Array ranges;
    std::map<std::string, json::Array, std::less<>> by_owner;
    for (const auto& row : capture::detectors::KNOWN_SAFE_RANGES) {
        json::ObjectBuilder b;
        b.field_str("category", row.kind);
        b.field_str("category_label", category_label(row.kind));
        b.field_str("cidr", row.cidr);
        b.field_str("owner", row.provider);
        json::Value range = std::move(b).finish();
        // Copied here because the next line moves the object away.
        by_owner[std::string(row.provider)].push_back(range);
        ranges.push_back(std::move(range));
    }
    json::Object owners;
    for (auto& [owner, list] : by_owner) owners.emplace(owner, json::Value(std::move(list)));
    json::ObjectBuilder out;
    out.field("by_owner", json::Value(std::move(owners)));
    // Counted before the next line moves the array out.
    out.field_u64("total", ranges.size());
    out.field("ranges", json::Value(std::move(ranges)));
    co_return json_answer(std::move(out).finish());
}

}  // namespace

std::vector<NamedHandler> safe_range_handlers() { return {{"list_safe_ranges", without_handles(list_safe_ranges)}}; }

}  // namespace corvantide::api
