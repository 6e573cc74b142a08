/*
 * Carries a view from the store to its answer: a pool is picked from the ViewStore, a statement
 * runs on it, and the column helpers turn the row's values into JSON for a 200 response. A second
 * path takes an address text through parsing and GeoIP to an organisation class, written straight
 * into a JSON object or remembered by DestinationOwners for repeated destinations. Failures travel
 * as error results or empty optionals, so the calling view decides what its answer shows. The
 * handler families are gathered into one list at the end.
 */
#include "api/views/support.hpp"

#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/row_read.hpp"
#include "state/app_state.hpp"
#include "platform/ip_address.hpp"
#include "threat_intel/geoip.hpp"
#include "threat_intel/org_classifier.hpp"

namespace corvantide::api::views {

ViewStore view_store(const state::AppState& state) {
    // Filled by position, in the order ViewStore declares its members. `readers` and
    // `short_readers` have the same type, so swapping them would still compile.
    return {state.db, state.readers, state.short_readers, state.answers};
}

db::ConnectionPool* read_pool(const ViewStore& store) {
    // The pointer is borrowed: the store's shared pointers own the pool and must outlive its use.
    if (store.readers) return store.readers.get();
    return store.db ? store.db->pool.get() : nullptr;
}

db::ConnectionPool* short_read_pool(const ViewStore& store) {
    if (store.short_readers) return store.short_readers.get();
    return read_pool(store);
}

// `store` and `sql` are not copied by the coroutine, which starts only when awaited, so the caller
// must keep both alive until then. Awaiting the call at once does that.
boost::asio::awaitable<core::Result<std::vector<db::Row>>> fetch_all(const ViewStore& store, std::string_view sql,
                                                                     db::Params params) {
    db::ConnectionPool* pool = read_pool(store);
    if (pool == nullptr) co_return core::fail("no database");
    co_return co_await pool->fetch_all(std::string(sql), std::move(params));
}

// Two levels of absence: the outer result holds a failure, the inner optional is empty when the
// statement gave no row. Callers have to check both before reading a column.
boost::asio::awaitable<core::Result<std::optional<db::Row>>> fetch_optional(const ViewStore& store,
                                                                            std::string_view sql, db::Params params) {
    db::ConnectionPool* pool = read_pool(store);
    if (pool == nullptr) co_return core::fail("no database");
    co_return co_await pool->fetch_optional(std::string(sql), std::move(params));
}

Response json_ok(const json::Value& value) { return Response::json(200, json::to_text(value)); }

// The text goes out unchecked, so it must already be one complete JSON value.
Response json_text_ok(std::string text) { return Response::json(200, std::move(text)); }

json::Value text_or_empty(const db::Row& row, std::string_view name) {
    // A NULL and a stored empty text look the same here; text_or_null keeps them apart.
    return json::Value(db::column_text(row, name).value_or(""));
}

json::Value int_or_zero(const db::Row& row, std::string_view name) {
    return json::Value(db::column_int(row, name).value_or(0));
}

json::Value text_or_null(const db::Row& row, std::string_view name) {
    auto v = db::column_text(row, name);
    return v ? json::Value(std::move(*v)) : json::Value();
}

json::Value int_or_null(const db::Row& row, std::string_view name) {
    return json::value_or_null(db::column_int(row, name));
}

// A key present with an empty value gives an empty string, not none.
std::optional<std::string> query_value(const QueryMap& query, const std::string& key) {
    const auto it = query.find(key);
    if (it == query.end()) return std::nullopt;
    return it->second;
}

std::optional<boost::asio::ip::address> parse_ip(std::string_view text) {
    auto ip = platform::IpAddress::parse(text);
    if (!ip) return std::nullopt;
    if (ip->is_v4()) {
        // An IPv4 address fills only the first four bytes, in the network order that address_v4
        // expects; the IPv6 case below takes the whole array.
        return boost::asio::ip::address(
            boost::asio::ip::address_v4({ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]}));
    }
    return boost::asio::ip::address(boost::asio::ip::address_v6(ip->bytes));
}

std::optional<threat_intel::GeoInfo> geo_for_text(const threat_intel::GeoIp* geoip, std::string_view text) {
    auto ip = parse_ip(text);
    // Tested before the reader set, so that none means "not an address" even without GeoIP data,
    // while an empty GeoInfo means an address about which nothing is known.
    if (!ip) return std::nullopt;
    if (geoip == nullptr) return threat_intel::GeoInfo{};
    return geoip->lookup(*ip);
}

std::optional<threat_intel::GeoInfo> dst_geo(const json::Object& object, const threat_intel::GeoIp* geoip) {
    const auto it = object.find("dst_ip");
    // A missing key and a value that is not text both end as a null pointer, and so as none.
    const std::string* dst = it == object.end() ? nullptr : it->second.as_string();
    if (dst == nullptr) return std::nullopt;
    return geo_for_text(geoip, *dst);
}

void add_vendor_keys(json::Object& object, const std::optional<std::string>& asn_org, bool with_match) {
    // Without a class the keys become "unknown", false and, if asked for, null. Keys the object
    // already has are overwritten.
    auto cls = threat_intel::classify_org(asn_org ? std::optional<std::string_view>(*asn_org) : std::nullopt);
    const std::string_view name = cls ? threat_intel::to_text(cls->first) : std::string_view("unknown");
    object.insert_or_assign("vendor_class", json::Value(name));
    object.insert_or_assign("trusted_vendor", json::Value(cls && cls->first == threat_intel::OrgClass::TrustedCorp));
    if (with_match) {
        object.insert_or_assign("vendor_match", cls ? json::Value(cls->second) : json::Value());
    }
}

// The pointer stays valid while this object lives: entries are not erased, and an unordered_map
// does not move its elements when it grows.
const DestinationOwner* DestinationOwners::of(std::string_view dst) {
    auto it = known_.find(dst);
    if (it == known_.end()) {
        // Stays empty for a text that is no address and is stored all the same, so a repeated bad
        // text is not parsed again.
        std::optional<DestinationOwner> owner;
        if (auto geo = geo_for_text(geoip_, dst)) {
            owner.emplace();
            // Must come before `asn_org` is moved out of `geo` below, since the class is found
            // from that name.
            const auto cls = threat_intel::classify_org(geo->asn_org ? std::optional<std::string_view>(*geo->asn_org)
                                                                     : std::nullopt);
            owner->vendor_class = cls ? threat_intel::to_text(cls->first) : std::string_view("unknown");
            owner->trusted_vendor = cls && cls->first == threat_intel::OrgClass::TrustedCorp;
            // Kept as a view beyond this block, so the text has to belong to the class table and
            // not to `geo`.
            if (cls) owner->vendor_match = cls->second;
            owner->country = std::move(geo->country_code);
            owner->asn = geo->asn;
            owner->asn_org = std::move(geo->asn_org);
        }
        it = known_.emplace(std::string(dst), std::move(owner)).first;
    }
    return it->second ? &*it->second : nullptr;
}

std::vector<NamedHandler> view_handlers() {
    std::vector<NamedHandler> out;
    // A new family has to be added to this list for its handlers to be included; the result
    // follows the list's order.
    for (auto family : {connection_handlers, statistics_handlers, world_map_handlers, ports_handlers, names_handlers,
                        threat_handlers, alert_handlers, reputation_handlers, settings_handlers, sync_handlers,
                        status_handlers, command_handlers, baseline_handlers}) {
        // The vector returned by family() lives until the inner loop ends, so its elements can be
        // moved out.
        for (auto& h : family()) out.push_back(std::move(h));
    }
    return out;
}

}  // namespace corvantide::api::views
