/*
 * Turns the printed text of a route trace into hop records. The text is cut into lines and each
 * line into words; a line counts as a hop when its first word is a number and one of its words is
 * an address. Addresses outside the local ranges are then looked up for country and network, and
 * the first readable time is added. A line that does not fit is skipped without an error. The
 * views point into the caller's text, and the hop holds its own copy of the address.
 */
#include "traceroute/tracert_parser.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "core/unicode_space.hpp"
#include "threat_intel/geoip.hpp"

namespace corvantide::traceroute {

namespace {

// One leading "+" is accepted as a sign, as long as no other sign follows it.
std::string_view drop_plus(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        // from_chars takes a minus sign but no plus, so without this check "+-5" would lose its
        // plus and be read as -5. The empty view makes both readers fail.
        if (s.empty() || s.front() == '+' || s.front() == '-') return {};
    }
    return s;
}

// Decimal digits with an optional sign, within 32 bits signed.
std::optional<std::int32_t> read_i32(std::string_view s) {
    s = drop_plus(s);
    std::int32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole word must be used up: "12ms" stops at the "m" and is refused. A number such as
    // 3000000000 does not fit and is reported through ec.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// A decimal number as the tool could print it: sign, digits with an optional point and exponent, or
// the words for infinity and not-a-number.
std::optional<double> read_f64(std::string_view s) {
    s = drop_plus(s);
    // from_chars would also take the form "nan(...)", which the search for a parenthesis rules
    // out.
    if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view strip(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

// An IPv4 address sits in the first four bytes of the array; for IPv6 the whole array is the
// address.
boost::asio::ip::address to_asio(const platform::IpAddress& a) {
    if (a.is_v4()) {
        return boost::asio::ip::address_v4(
            boost::asio::ip::address_v4::bytes_type{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
    }
    return boost::asio::ip::address_v6(a.bytes);
}

std::optional<double> first_rtt(const std::vector<std::string_view>& parts) {
    for (std::string_view p : parts) {
        // The unit must be part of the word: "12ms" gives 12. In "12 ms" the first word has no
        // unit and the second is empty once its unit is cut off, so the search moves on.
        if (p.size() < 2 || !p.ends_with("ms")) continue;
        while (p.ends_with("ms")) p.remove_suffix(2);
        p = core::trim_unicode_space(p);
        // "<1ms" gives 1, the bound itself; 0.5 is used when no number follows the sign, as in
        // "<ms". Either way the search ends here.
        if (p.starts_with('<')) return read_f64(p.substr(1)).value_or(0.5);
        if (auto v = read_f64(p)) return v;
    }
    return std::nullopt;
}

}  // namespace

// Narrower than is_background_target: shared (100.64/10) and multicast addresses are not listed
// here, so they are still looked up.
bool is_unlocated(const platform::IpAddress& a) noexcept {
    const auto& b = a.bytes;
    if (a.is_v4()) {
        return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 192 && b[1] == 168) ||
               (b[0] == 172 && (b[1] & 0xF0) == 16);
    }
    if ((b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)) return true;
    for (std::size_t i = 0; i < 15; ++i) {
        if (b[i] != 0) return false;
    }
    return b[15] <= 1;  // the unspecified and the loopback address
}

std::optional<models::TracerouteHop> parse_tracert_line(std::string_view line, const threat_intel::GeoIp& geoip) {
    line = core::trim_unicode_space(line);
    if (line.empty()) return std::nullopt;
    const auto parts = core::split_unicode_space(line);

    auto index = read_i32(parts.front());
    // The second try drops dots around the number, so "3." counts as hop 3, while a heading's
    // first word fails both times.
    if (!index) index = read_i32(strip(parts.front(), "."));
    if (!index) return std::nullopt;

    std::optional<platform::IpAddress> address;
    std::string_view address_text;
    for (std::string_view p : parts) {
        const std::string_view rest = strip(p, "()[]<>,:*");
        if (auto a = platform::IpAddress::parse(rest)) {
            address = a;
            address_text = rest;
            break;
        }
    }
    if (!address) return std::nullopt;

    models::TracerouteHop hop;
    hop.hop_index = *index;
    hop.hop_ip = std::string(address_text);
    // For a local address the country and network fields keep their defaults, and the hop is still
    // returned.
    if (!is_unlocated(*address)) {
        threat_intel::GeoInfo info = geoip.lookup(to_asio(*address));
        hop.country_code = std::move(info.country_code);
        hop.asn_org = std::move(info.asn_org);
        if (info.asn) hop.asn = std::to_string(*info.asn);
    }
    hop.rtt_ms = first_rtt(parts);
    return hop;
}

std::vector<models::TracerouteHop> parse_tracert_output(std::string_view text, const threat_intel::GeoIp& geoip) {
    std::vector<models::TracerouteHop> hops;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a final line feed, end is npos: substr took all that was left, and the empty
        // view ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto hop = parse_tracert_line(line, geoip)) hops.push_back(std::move(*hop));
    }
    return hops;
}

}  // namespace corvantide::traceroute
