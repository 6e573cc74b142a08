#pragma once

// Helpers shared by the read views: answers, bounds, lenient column reads and the destination
// enrichment that several views add to their rows.

#include <algorithm>
#include <concepts>
#include <type_traits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "api/query.hpp"
#include "core/error.hpp"
#include "api/router.hpp"
#include "db/sqlite.hpp"
#include "json/value.hpp"

namespace corvantide::db {
class ConnectionPool;
class Database;
class ReadMemo;
}  // namespace corvantide::db

namespace corvantide::threat_intel {
class GeoIp;
struct GeoInfo;
}  // namespace corvantide::threat_intel

namespace corvantide::api::views {

// The store as the read views reach it.
struct ViewStore {
    std::shared_ptr<db::Database> db;
    // Read-only connections of the views; empty: they read through `db`'s own pool.
    std::shared_ptr<db::ConnectionPool> readers;
    // The connection kept for the views whose reads take the same short time whatever the tables hold.
    std::shared_ptr<db::ConnectionPool> short_readers;
    // The answers of the busiest views, kept until the store changes; empty: built afresh.
    std::shared_ptr<db::ReadMemo> answers;
};
ViewStore view_store(const state::AppState& state);

// The pool that read-only views run their statements on: the read connections, or the writer's pool
// when there are none; nullptr when there is no database.
db::ConnectionPool* read_pool(const ViewStore& store);

// The pool of the views whose reads take the same short time whatever the tables hold: the connection
// kept for them, else read_pool.
db::ConnectionPool* short_read_pool(const ViewStore& store);

// The statement on the read connections; a store without a database fails like a query would.
boost::asio::awaitable<core::Result<std::vector<db::Row>>> fetch_all(const ViewStore& store, std::string_view sql,
                                                                     db::Params params = {});
boost::asio::awaitable<core::Result<std::optional<db::Row>>> fetch_optional(const ViewStore& store,
                                                                            std::string_view sql,
                                                                            db::Params params = {});

// Bound values and generic objects built without an initializer list: g++ 12 cannot place an
// initializer list's array in a coroutine frame.
template <class... T>
db::Params params_of(T&&... values) {
    db::Params p;
    p.reserve(sizeof...(values));
    (p.emplace_back(std::forward<T>(values)), ...);
    return p;
}

struct Field {
    std::string_view key;
    json::Value value;
};
template <class V>
Field kv(std::string_view key, V&& value) {
    return Field{key, json::Value(std::forward<V>(value))};
}
template <class... F>
    requires(std::same_as<std::remove_cvref_t<F>, Field> && ...)
json::Object object_of(F&&... fields) {
    json::Object o;
    (o.insert_or_assign(std::string(fields.key), std::move(fields.value)), ...);
    return o;
}

// Each fetched row made a JSON value by `to_json`; no rows when the query failed, since the views
// answer with what they have.
template <class F>
json::Array json_rows(const core::Result<std::vector<db::Row>>& rows, F&& to_json) {
    json::Array out;
    if (!rows) return out;
    out.reserve(rows->size());
    for (const auto& row : *rows) out.emplace_back(to_json(row));
    return out;
}

// The query string's value under `key`, or none.
std::optional<std::string> query_value(const QueryMap& query, const std::string& key);

// 200 with the value as compact JSON.
Response json_ok(const json::Value& value);
// 200 with JSON text written elsewhere (record-order objects).
Response json_text_ok(std::string text);

constexpr std::int64_t clamp_i64(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::clamp(v, lo, hi); }

// Column reads by name: a column that is missing, NULL or of another storage class gives the fallback.
json::Value text_or_empty(const db::Row& row, std::string_view name);
json::Value int_or_zero(const db::Row& row, std::string_view name);
json::Value text_or_null(const db::Row& row, std::string_view name);
json::Value int_or_null(const db::Row& row, std::string_view name);

// The whole text as an IPv4 (dotted quad) or IPv6 address: no zone, port, brackets or spaces.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text);

// The GeoIP answer for a text that is wholly an IP address; none when it is not one. A missing
// reader set gives an empty answer.
std::optional<threat_intel::GeoInfo> geo_for_text(const threat_intel::GeoIp* geoip, std::string_view text);

// The GeoIP answer for the object's "dst_ip" text; none when it holds no address there.
std::optional<threat_intel::GeoInfo> dst_geo(const json::Object& object, const threat_intel::GeoIp* geoip);

// The organisation class keys: `vendor_class`, `trusted_vendor`, and `vendor_match` when asked for.
void add_vendor_keys(json::Object& object, const std::optional<std::string>& asn_org, bool with_match);

// What the enrichment keys of a destination say: its GeoIP answer's country, ASN and owner, and the
// owner's class with the table text that matched.
struct DestinationOwner {
    std::optional<std::string> country;
    std::optional<std::uint32_t> asn;
    std::optional<std::string> asn_org;
    std::string_view vendor_class;
    std::optional<std::string_view> vendor_match;
    bool trusted_vendor = false;
};

// The owners of one answer's destinations, each address looked up and classed once however many
// rows name it: a page lists the same few servers many times over.
class DestinationOwners {
public:
    explicit DestinationOwners(const threat_intel::GeoIp* geoip) : geoip_(geoip) {}
    // None when the text is not wholly an address (such a row carries no enrichment keys).
    const DestinationOwner* of(std::string_view dst);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    const threat_intel::GeoIp* geoip_;
    std::unordered_map<std::string, std::optional<DestinationOwner>, Hash, std::equal_to<>> known_;
};

// Handler families, each in its own file.
std::vector<NamedHandler> connection_handlers();
std::vector<NamedHandler> statistics_handlers();
std::vector<NamedHandler> world_map_handlers();
std::vector<NamedHandler> ports_handlers();
std::vector<NamedHandler> names_handlers();
std::vector<NamedHandler> threat_handlers();
std::vector<NamedHandler> alert_handlers();
std::vector<NamedHandler> reputation_handlers();
std::vector<NamedHandler> settings_handlers();
std::vector<NamedHandler> sync_handlers();
std::vector<NamedHandler> status_handlers();
std::vector<NamedHandler> command_handlers();
std::vector<NamedHandler> baseline_handlers();

// One CSV line of an alert row object (RFC 4180 quoting where a field needs it), ended by "\n".
void append_csv_line(std::string& out, const json::Value& alert);

// Every read view's handler.
std::vector<NamedHandler> view_handlers();

}  // namespace corvantide::api::views
