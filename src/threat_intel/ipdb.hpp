#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvantide::core {
class BlockingPool;
}

namespace corvantide::threat_intel {

inline constexpr std::string_view kIpDbCountryUrl =
    "https://cdn.jsdelivr.net/npm/@ip-location-db/geo-whois-asn-country/geo-whois-asn-country-ipv4.csv";
inline constexpr std::string_view kIpDbAsnUrl = "https://cdn.jsdelivr.net/npm/@ip-location-db/asn/asn-ipv4.csv";
inline constexpr std::string_view kIpDbCountryFile = "ipdb-country-ipv4.csv";
inline constexpr std::string_view kIpDbAsnFile = "ipdb-asn-ipv4.csv";

struct CountryRange {
    std::string country;
    std::uint32_t start = 0;  // host order
    std::uint32_t end = 0;    // inclusive
};

struct AsnRange {
    std::string org;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t asn = 0;
};

// Whole-file parsers; a single malformed line discards the whole table (none).
std::optional<std::vector<CountryRange>> parse_country_csv(std::string_view text);
std::optional<std::vector<AsnRange>> parse_asn_csv(std::string_view text);

struct IpDbUrls {
    std::string country{kIpDbCountryUrl};
    std::string asn{kIpDbAsnUrl};
};

// IPv4 country and ASN range tables from public CSV files: the GeoIP fallback when no MaxMind
// database opened. Immutable after loading; read without locks.
class IpDb {
public:
    IpDb(std::vector<CountryRange> countries, std::vector<AsnRange> asns);  // sorts both by start (stable)

    // Refreshes both files in `dir` when older than seven days, then reads them. None when both
    // tables come out empty.
    static boost::asio::awaitable<std::optional<IpDb>> load(core::BlockingPool& pool, std::string dir,
                                                            IpDbUrls urls = {});

    std::optional<std::string> find_country(std::uint32_t ip) const;
    std::optional<std::pair<std::uint32_t, std::string>> find_asn(std::uint32_t ip) const;

    std::size_t country_count() const noexcept { return countries_.size(); }
    std::size_t asn_count() const noexcept { return asns_.size(); }

private:
    std::vector<CountryRange> countries_;
    std::vector<AsnRange> asns_;
};

// Makes sure a fresh copy (at most seven days old) of one CSV file is on disk; never fails its caller.
boost::asio::awaitable<void> ipdb_download_csv(core::BlockingPool& pool, std::string path, std::string url);

}  // namespace corvantide::threat_intel
