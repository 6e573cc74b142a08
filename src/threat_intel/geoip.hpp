#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "threat_intel/ipdb.hpp"

namespace corvantide::core {
class BlockingPool;
}

namespace corvantide::threat_intel {

inline constexpr std::string_view kDbIpCityLiteUrl =
    "https://cdn.jsdelivr.net/npm/dbip-city-lite/dbip-city-lite.mmdb.gz";
inline constexpr std::string_view kCountryDbFile = "GeoLite2-Country.mmdb";
inline constexpr std::string_view kAsnDbFile = "GeoLite2-ASN.mmdb";
inline constexpr std::string_view kCityDbFile = "GeoLite2-City.mmdb";
inline constexpr std::string_view kDbIpCityFile = "dbip-city-lite.mmdb";

struct GeoInfo {
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<std::string> country_code;
    std::optional<std::string> country_name;
    std::optional<std::string> continent;
    std::optional<std::string> asn_org;
    std::optional<std::string> city;
    std::optional<std::uint32_t> asn;

    friend bool operator==(const GeoInfo&, const GeoInfo&) = default;
};

// One MaxMind DB file, held in memory; lookups from many threads at once are safe.
class MmdbReader {
public:
    struct Impl;
    explicit MmdbReader(std::unique_ptr<Impl> impl);
    ~MmdbReader();
    MmdbReader(const MmdbReader&) = delete;
    MmdbReader& operator=(const MmdbReader&) = delete;

    Impl& impl() const noexcept { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Opens one database file; nothing (and no message) when it does not exist, nothing and one DEBUG
// line when it cannot be read or is not a MaxMind DB.
std::unique_ptr<MmdbReader> geoip_open(const std::string& path);

// Fetches DB-IP City Lite into `dir` when no GeoLite2 City file is there and the DB-IP file is missing
// or 32 days old. Never fails its caller; a failed download leaves the file on disk as it was.
boost::asio::awaitable<void> ensure_dbip_city_lite(core::BlockingPool& pool, std::string dir,
                                                   std::string url = std::string(kDbIpCityLiteUrl));

// The GeoIP reader set, immutable once built and read without locks.
class GeoIp {
public:
    GeoIp(std::unique_ptr<MmdbReader> country, std::unique_ptr<MmdbReader> asn, std::unique_ptr<MmdbReader> city,
          std::optional<IpDb> ipdb);
    ~GeoIp();

    // Never fails: what the data do not know stays empty.
    GeoInfo lookup(const boost::asio::ip::address& ip) const;

    bool has_country() const noexcept { return country_ != nullptr; }
    bool has_asn() const noexcept { return asn_ != nullptr; }
    bool has_city() const noexcept { return city_ != nullptr; }
    bool has_ipdb() const noexcept { return ipdb_.has_value(); }
    bool empty() const noexcept { return !country_ && !asn_ && !city_ && !ipdb_; }

private:
    std::unique_ptr<MmdbReader> country_;
    std::unique_ptr<MmdbReader> asn_;
    std::unique_ptr<MmdbReader> city_;
    std::optional<IpDb> ipdb_;
};

}  // namespace corvantide::threat_intel
