/*
 * Turns a raw query string into a typed parameter structure, a plain map or a refusal message. The
 * string is split and decoded into text pairs first; read_query then looks up each key in a
 * compile-time list of the structure's fields, and the field's type picks the assign overload that
 * parses the value. Failures travel back as plain strings, which query_rejection wraps into a 400
 * answer. No state is kept between calls, so the same string can be checked through query_error
 * before the handler and read again by the handler through extract_query.
 */
#include "api/query.hpp"

#include "core/text_case.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <tuple>

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include <fmt/format.h>

namespace corvantide::api {

namespace {

// The number readers hand these texts out unchanged, and they end up in the body of the 400
// answer, so rewording one changes what clients see.
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

// Gives 0 to 15, or -1 for a character that is no hex digit; callers must test for a negative
// result before doing arithmetic with it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Yields raw bytes, which need not be valid UTF-8; form_decode repairs them afterwards.
std::string decode_bytes(std::string_view component) {
    // Well-formed components go through Boost.URL; the form format also accepts a "%" that starts no
    // escape, which Boost.URL refuses, and keeps it as written.
    if (auto pct = boost::urls::make_pct_string_view(component); pct) {
        boost::urls::encoding_opts opts;
        // Without this option "+" would stay a plus sign here, while the fallback loop below turns
        // it into a space.
        opts.space_as_plus = true;
        std::string out;
        out.reserve(component.size());
        for (char c : boost::urls::decode_view(*pct, opts)) out.push_back(c);
        return out;
    }
    std::string out;
    out.reserve(component.size());
    // Reached when some "%" starts no escape. "100%+a%20b" becomes "100% a b": the "%" is followed
    // by "+", which is no hex digit, so it stays, while "+" and "%20" both become spaces.
    for (std::size_t i = 0; i < component.size(); ++i) {
        const char c = component[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < component.size() && hex_value(component[i + 1]) >= 0 &&
                   hex_value(component[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter "A". Skipping two more characters keeps the
            // digits from being copied as text, and a decoded "%" or "+" is not decoded a second
            // time.
            out.push_back(static_cast<char>(hex_value(component[i + 1]) * 16 + hex_value(component[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Ties a query key to the structure member it fills. M is the member's exact type, which selects
// the assign overload and decides through kRequired whether the key must be present.
template <class Q, class M>
struct Field {
    std::string_view name;
    M Q::* member;
};

// Left without a general definition, so read_query does not compile for a structure that has no
// specialization. The return type is deduced, so each specialization has to be defined before
// read_query uses it. A new structure needs a specialization here, an explicit instantiation
// further down and, if the router is to check it, a QueryType case in query_error.
template <class Q>
auto fields_of();

template <>
auto fields_of<ConnectionsQuery>() {
    using Q = ConnectionsQuery;
    // The position in the tuple is also the field's index in read_query's array of seen keys. A
    // member left out of this list can't be set from a query, because its key would be ignored as
    // unknown.
    return std::tuple{Field<Q, decltype(Q::raw)>{"raw", &Q::raw}, Field<Q, decltype(Q::limit)>{"limit", &Q::limit}};
}
template <>
auto fields_of<ThreatListQuery>() {
    using Q = ThreatListQuery;
    return std::tuple{
        Field<Q, decltype(Q::limit)>{"limit", &Q::limit}, Field<Q, decltype(Q::offset)>{"offset", &Q::offset},
        Field<Q, decltype(Q::category)>{"category", &Q::category},
        Field<Q, decltype(Q::severity)>{"severity", &Q::severity}, Field<Q, decltype(Q::search)>{"search", &Q::search}};
}
template <>
auto fields_of<ThreatAlertsQuery>() {
    using Q = ThreatAlertsQuery;
    return std::tuple{Field<Q, decltype(Q::limit)>{"limit", &Q::limit},
                      Field<Q, decltype(Q::offset)>{"offset", &Q::offset},
                      Field<Q, decltype(Q::severity)>{"severity", &Q::severity},
                      Field<Q, decltype(Q::category)>{"category", &Q::category},
                      Field<Q, decltype(Q::since)>{"since", &Q::since},
                      Field<Q, decltype(Q::min_score)>{"min_score", &Q::min_score}};
}
template <>
auto fields_of<TopAppsQuery>() {
    using Q = TopAppsQuery;
    return std::tuple{Field<Q, decltype(Q::window_secs)>{"window_secs", &Q::window_secs},
                      Field<Q, decltype(Q::limit)>{"limit", &Q::limit}};
}
// Both members are plain 16-bit numbers, not optionals: an absent key leaves the defaults 75 and
// 10000, "limit=65536" is refused as too large and "limit=-1" as an invalid digit.
template <>
auto fields_of<BlacklistQuery>() {
    using Q = BlacklistQuery;
    return std::tuple{Field<Q, decltype(Q::confidence_minimum)>{"confidence_minimum", &Q::confidence_minimum},
                      Field<Q, decltype(Q::limit)>{"limit", &Q::limit}};
}
// The plain string member makes "ip" a required key. "ip=" still passes with an empty text, since
// only the key's presence is checked.
template <>
auto fields_of<VpnCheckQuery>() {
    using Q = VpnCheckQuery;
    return std::tuple{Field<Q, decltype(Q::ip)>{"ip", &Q::ip}};
}
template <>
auto fields_of<BaselineQuery>() {
    using Q = BaselineQuery;
    return std::tuple{Field<Q, decltype(Q::limit)>{"limit", &Q::limit}};
}
template <>
auto fields_of<WhitelistQuery>() {
    using Q = WhitelistQuery;
    return std::tuple{Field<Q, decltype(Q::ty)>{"ty", &Q::ty}};
}

// Assigns a decoded value to a field; the reader's message on failure.
std::optional<std::string> assign(std::optional<bool>& field, const std::string& value) {
    // The field is written after the parse has succeeded, so a refused value leaves it as it was.
    auto v = parse_bool(value);
    if (!v) return v.error();
    field = *v;
    return std::nullopt;
}
// An empty value is an error, not an absent one: "limit=" is refused with the empty-string
// message, while leaving the key out keeps the field at nullopt.
std::optional<std::string> assign(std::optional<std::int64_t>& field, const std::string& value) {
    auto v = parse_i64(value);
    if (!v) return v.error();
    field = *v;
    return std::nullopt;
}
std::optional<std::string> assign(std::uint16_t& field, const std::string& value) {
    auto v = parse_u16(value);
    if (!v) return v.error();
    field = *v;
    return std::nullopt;
}
// Text can't fail. "category=" stores an empty string, which a handler can tell apart from the
// nullopt of a missing key.
std::optional<std::string> assign(std::optional<std::string>& field, const std::string& value) {
    field = value;
    return std::nullopt;
}
std::optional<std::string> assign(std::string& field, const std::string& value) {
    field = value;
    return std::nullopt;
}

// Only plain text fields are required; every other field is optional or has a default.
template <class M>
constexpr bool kRequired = std::is_same_v<M, std::string>;

}  // namespace

std::string lossy_utf8(std::string_view bytes) { return core::utf8_lossy(bytes); }

// All escapes are decoded before the UTF-8 repair because one character may span several of them:
// "%C3%A9" must become two bytes before it can be read as a single letter.
std::string form_decode(std::string_view component) { return core::utf8_lossy(decode_bytes(component)); }

// Splits before decoding, so an escaped "%26" or "%3D" ends up inside a key or value and does not
// act as a separator. "a=1&&b=x=y&c" gives (a, 1), (b, x=y) and (c, empty).
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // Without a further "&" the rest becomes empty and ends the loop; adding 1 to npos would
        // wrap to 0 and read the same text again.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        // The first "=" separates key from value, and later ones belong to the value. A pair
        // without one is a key with an empty value.
        const auto eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        pairs.emplace_back(form_decode(key), form_decode(value));
    }
    return pairs;
}

// Accepts an optional sign followed by decimal digits and nothing else, so spaces are refused.
// Scanning stops at the first problem: a number that overflows before a stray letter is reported
// as too large or too small, not as an invalid digit.
std::expected<std::int64_t, std::string> parse_i64(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string(kEmpty));
    bool negative = false;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
        if (digits.empty()) return std::unexpected(std::string(kInvalidDigit));
    }
    // Accumulate towards the sign so that the most negative value is reachable.
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string(kInvalidDigit));
        const int d = c - '0';
        if (negative) {
            // Tests before multiplying, since signed overflow is undefined. Division rounds
            // towards zero, which makes the bound exact: after -922337203685477580 a digit 8 gives
            // a bound of -922337203685477580 and passes, reaching the minimum, while a digit 9
            // gives -922337203685477579 and is refused.
            if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
                return std::unexpected(std::string(kTooSmall));
            }
            value = value * 10 - d;
        } else {
            // The mirrored test: after 922337203685477580 a last digit 7 still fits and 8 does
            // not.
            if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
                return std::unexpected(std::string(kTooLarge));
            }
            value = value * 10 + d;
        }
    }
    return value;
}

// A leading "-" is not stripped, so negative input, even "-0", fails as an invalid digit and not
// as too small.
std::expected<std::uint16_t, std::string> parse_u16(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string(kEmpty));
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return std::unexpected(std::string(kInvalidDigit));
    }
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string(kInvalidDigit));
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after every digit keeps the 32-bit accumulator from wrapping: it is at most
        // 65535 before a step, so it never exceeds 655359. "65535" passes and "65536" stops here.
        if (value > 0xFFFF) return std::unexpected(std::string(kTooLarge));
    }
    return static_cast<std::uint16_t>(value);
}

// The match is exact and case-sensitive: "True", "1" and an empty value are all refused.
std::expected<bool, std::string> parse_bool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::unexpected(std::string("provided string was not `true` or `false`"));
}

// Fills a default-built Q pair by pair in query order and stops at the first error. Required keys
// are checked after all pairs are read, so a bad or repeated value is reported ahead of a missing
// field.
template <class Q>
std::expected<Q, std::string> read_query(std::string_view query) {
    Q q{};
    auto fields = fields_of<Q>();
    constexpr std::size_t kCount = std::tuple_size_v<decltype(fields)>;
    std::array<bool, kCount> seen{};
    for (const auto& [key, value] : parse_form_pairs(query)) {
        std::optional<std::string> error;
        // Expands to one test per field, joined by "||", so the search ends at the first field
        // whose name matches. If none matches, the key is unknown and silently ignored.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (([&] {
                 const auto& field = std::get<I>(fields);
                 if (field.name != key) return false;
                 // Tested before the value is parsed, so "limit=1&limit=x" reports the duplicate
                 // and not the invalid digit.
                 if (seen[I]) {
                     error = fmt::format("duplicate field `{}`", field.name);
                 } else {
                     seen[I] = true;
                     error = assign(q.*(field.member), value);
                 }
                 // Means that the key was recognised, even if its value was refused; the refusal
                 // travels in error.
                 return true;
             }()) ||
             ...);
        }(std::make_index_sequence<kCount>{});
        if (error) return std::unexpected(std::move(*error));
    }
    std::optional<std::string> missing;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (([&] {
             using M = std::remove_cvref_t<decltype(q.*(std::get<I>(fields).member))>;
             if (kRequired<M> && !seen[I]) {
                 missing = fmt::format("missing field `{}`", std::get<I>(fields).name);
                 return true;
             }
             return false;
         }()) ||
         ...);
    }(std::make_index_sequence<kCount>{});
    if (missing) return std::unexpected(std::move(*missing));
    return q;
}

// The template's body is visible only in this file, so each structure that other files read must
// be instantiated here or their calls fail to link.
template std::expected<ConnectionsQuery, std::string> read_query<ConnectionsQuery>(std::string_view);
template std::expected<ThreatListQuery, std::string> read_query<ThreatListQuery>(std::string_view);
template std::expected<ThreatAlertsQuery, std::string> read_query<ThreatAlertsQuery>(std::string_view);
template std::expected<TopAppsQuery, std::string> read_query<TopAppsQuery>(std::string_view);
template std::expected<BlacklistQuery, std::string> read_query<BlacklistQuery>(std::string_view);
template std::expected<VpnCheckQuery, std::string> read_query<VpnCheckQuery>(std::string_view);
template std::expected<BaselineQuery, std::string> read_query<BaselineQuery>(std::string_view);
template std::expected<WhitelistQuery, std::string> read_query<WhitelistQuery>(std::string_view);

QueryMap read_query_map(std::string_view query) {
    QueryMap map;
    // The pairs are bound by non-const reference so that their strings can be moved into the map.
    // Assigning through the index operator overwrites, so "a=1&a=2" leaves a = 2, where read_query
    // on a structure would refuse a repeated known key.
    for (auto& [key, value] : parse_form_pairs(query)) map[std::move(key)] = std::move(value);
    return map;
}

// Lets extract_query serve map routes through the same call as the structures; this version never
// returns an error.
template <>
std::expected<QueryMap, std::string> read_query<QueryMap>(std::string_view query) {
    return read_query_map(query);
}

// Runs the full read and drops the result, keeping the message alone, so the check can't drift
// from what extract_query later accepts. nullopt means that the query fits.
std::optional<std::string> query_error(QueryType type, std::string_view query) {
    auto check = [&]<class Q>() -> std::optional<std::string> {
        auto q = read_query<Q>(query);
        if (!q) return std::move(q.error());
        return std::nullopt;
    };
    switch (type) {
        case QueryType::None: return std::nullopt;
        case QueryType::Connections: return check.operator()<ConnectionsQuery>();
        case QueryType::ThreatList: return check.operator()<ThreatListQuery>();
        case QueryType::ThreatAlerts: return check.operator()<ThreatAlertsQuery>();
        case QueryType::TopApps: return check.operator()<TopAppsQuery>();
        case QueryType::Blacklist: return check.operator()<BlacklistQuery>();
        case QueryType::VpnCheck: return check.operator()<VpnCheckQuery>();
        case QueryType::Baseline: return check.operator()<BaselineQuery>();
        case QueryType::Whitelist: return check.operator()<WhitelistQuery>();
        case QueryType::Map: return std::nullopt;  // a map takes every query
    }
    // Every enumerator returns above; this covers a value outside the enumeration.
    return std::nullopt;
}

Response query_rejection(std::string_view message) {
    return Response::text(400, fmt::format("Failed to deserialize query string: {}", message));
}

}  // namespace corvantide::api
