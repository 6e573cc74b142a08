#pragma once

// Query strings read into the routes' parameter structures before their handlers run. The reading is
// strict where it matters (types, repeated keys, required keys) and the refusal messages are fixed
// texts that the dashboard and scripts rely on.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.hpp"

namespace corvantide::api {

struct ConnectionsQuery {
    std::optional<bool> raw;
    std::optional<std::int64_t> limit;
};

struct ThreatListQuery {
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    std::optional<std::string> category;
    std::optional<std::string> severity;
    std::optional<std::string> search;
};

struct ThreatAlertsQuery {
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    std::optional<std::string> severity;
    std::optional<std::string> category;
    std::optional<std::string> since;
    std::optional<std::int64_t> min_score;
};

struct TopAppsQuery {
    std::optional<std::int64_t> window_secs;
    std::optional<std::int64_t> limit;
};

struct BlacklistQuery {
    std::uint16_t confidence_minimum = 75;
    std::uint16_t limit = 10000;
};

struct VpnCheckQuery {
    std::string ip;
};

struct BaselineQuery {
    std::optional<std::int64_t> limit;
};

struct WhitelistQuery {
    std::optional<std::string> ty;
};

// Every pair of the query string; a repeated key keeps its last value.
using QueryMap = std::map<std::string, std::string>;

// The decoded pairs of a URL-encoded form, in order: "+" is a space, percent escapes are decoded and
// bytes that are not UTF-8 become U+FFFD; a malformed escape is kept as written; empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Form-decodes one component ("+" as space, percent escapes, lossy UTF-8).
std::string form_decode(std::string_view component);

// Reader messages for one value; exposed for the path parameter and body readers that share them.
std::expected<std::int64_t, std::string> parse_i64(std::string_view text);
std::expected<std::uint16_t, std::string> parse_u16(std::string_view text);
std::expected<bool, std::string> parse_bool(std::string_view text);

// The reader's message on refusal ("invalid digit found in string", "missing field `ip`", ...).
template <class Q>
std::expected<Q, std::string> read_query(std::string_view query);

QueryMap read_query_map(std::string_view query);
template <>
std::expected<QueryMap, std::string> read_query<QueryMap>(std::string_view query);

// The structure a route's query string must fit; the router checks it before the handler runs.
enum class QueryType : std::uint8_t {
    None,
    Connections,
    ThreatList,
    ThreatAlerts,
    TopApps,
    Blacklist,
    VpnCheck,
    Baseline,
    Whitelist,
    Map
};

// The reader's message when the query string does not fit the structure.
std::optional<std::string> query_error(QueryType type, std::string_view query);

// The 400 answer: "Failed to deserialize query string: {message}".
Response query_rejection(std::string_view message);

// For handlers: the request's query read into Q, or the 400 answer to send instead.
template <class Q>
std::expected<Q, Response> extract_query(const Request& request) {
    auto q = read_query<Q>(request.query());
    if (!q) return std::unexpected(query_rejection(q.error()));
    return std::move(*q);
}

}  // namespace corvantide::api
