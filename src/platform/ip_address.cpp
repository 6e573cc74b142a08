#include "platform/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/address_text.hpp"

namespace corvantide::platform {

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& b) {
    IpAddress a;
    std::copy(b.begin(), b.end(), a.bytes.begin());
    return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& b) {
    IpAddress a;
    a.family = Family::V6;
    a.bytes = b;
    return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton reads a NUL-terminated text, so an embedded NUL must not cut the input short.
    if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string s(text);
    std::array<std::uint8_t, 4> v4bytes{};
    if (::inet_pton(AF_INET, s.c_str(), v4bytes.data()) == 1) return v4(v4bytes);
    std::array<std::uint8_t, 16> v6bytes{};
    if (::inet_pton(AF_INET6, s.c_str(), v6bytes.data()) == 1) return v6(v6bytes);
    return std::nullopt;
}

std::string IpAddress::text() const {
    if (is_v4()) return ipv4_text({bytes[0], bytes[1], bytes[2], bytes[3]});
    return ipv6_text(bytes);
}

std::string IpNetwork::text() const { return address.text() + "/" + std::to_string(prefix_length); }

}  // namespace corvantide::platform
