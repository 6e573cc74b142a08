/*
 * Opens MaxMind DB files, answers address lookups from them and keeps a DB-IP city database on
 * disk. `geoip_open` gives a reader or null, and `GeoIp::lookup` treats a null reader like a
 * database without a match, so any mix of databases works. The sources are asked in a fixed order,
 * the later ones filling gaps left by the earlier. `ensure_dbip_city_lite` only writes its file:
 * the data reach lookups once a reader is opened on it and given to a GeoIp.
 */
#include "threat_intel/geoip.hpp"

#include <netinet/in.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <maxminddb.h>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "platform/http_client.hpp"
#include "core/files.hpp"
#include "threat_intel/files.hpp"

namespace corvantide::threat_intel {
namespace {

constexpr std::string_view kTarget = "corvantide_agent::threat_intel::geoip";
// 32 * 86,400 s; the age test uses `<`, so a file of exactly this age is fetched again.
constexpr std::chrono::seconds kDbIpMaxAge{2'764'800};
constexpr std::chrono::seconds kDbIpTimeout{180};
// 256 MiB for the body as received and 1 GiB for the unpacked data: gzip can expand a small body
// many times over, so each size needs its own limit.
constexpr std::size_t kMaxCompressedBytes = 256u << 20;
constexpr std::size_t kMaxDatabaseBytes = 1024u << 20;

}  // namespace

struct MmdbReader::Impl {
    MMDB_s db{};
    bool open = false;  // a failed MMDB_open has already released what it took
    ~Impl() {
        if (open) MMDB_close(&db);
    }
};

MmdbReader::MmdbReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
MmdbReader::~MmdbReader() = default;

std::unique_ptr<MmdbReader> geoip_open(const std::string& path) {
    if (!core::path_exists(path)) return nullptr;

    // The bytes are copied into an anonymous memory file and mapped from there, so that a database
    // file replaced or truncated on disk later cannot pull pages from under the reader.
    auto bytes = core::read_file(path);
    if (!bytes) {
        CVT_DEBUG(kTarget, "GeoIP load error {}: {}", path, bytes.error().message());
        return nullptr;
    }
    auto impl = std::make_unique<MmdbReader::Impl>();
    // Starting from the open error makes a failed memfd_create or an incomplete write end in the
    // fallback that opens `path` directly.
    int status = MMDB_FILE_OPEN_ERROR;
    const int fd = ::memfd_create("geoip", MFD_CLOEXEC);
    if (fd >= 0) {
        if (core::write_all(fd, bytes->data(), bytes->size()) == 0) {
            // MMDB_open takes a path, and /proc/self/fd gives the unnamed memory file one. The
            // mapping stays valid after the descriptor is closed below.
            status = MMDB_open(fmt::format("/proc/self/fd/{}", fd).c_str(), MMDB_MODE_MMAP, &impl->db);
        }
        ::close(fd);
    }
    // Also reached when the /proc path cannot be opened. A file that opens but is not a valid
    // database gives another status and is not tried again.
    if (status == MMDB_FILE_OPEN_ERROR) status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &impl->db);
    if (status != MMDB_SUCCESS) {
        CVT_DEBUG(kTarget, "GeoIP load error {}: {}", path, MMDB_strerror(status));
        return nullptr;
    }
    impl->open = true;
    CVT_INFO(kTarget, "GeoIP: chargé {}", path);
    return std::make_unique<MmdbReader>(std::move(impl));
}

namespace {

// Outcome of one address lookup; `entry` has a meaning only when `found` is true.
struct Record {
    MMDB_entry_s entry{};
    bool found = false;
};

// Reduces a null reader, a library error (such as an IPv6 address in an IPv4-only database) and an
// unknown address to `found == false`, so callers need a single test. `sa` must hold an AF_INET or
// AF_INET6 address.
Record find(const MmdbReader* reader, const sockaddr* sa) {
    Record r;
    if (reader == nullptr) return r;
    int mmdb_error = MMDB_SUCCESS;
    auto result = MMDB_lookup_sockaddr(&reader->impl().db, sa, &mmdb_error);
    if (mmdb_error != MMDB_SUCCESS || !result.found_entry) return r;
    r.entry = result.entry;
    r.found = true;
    return r;
}

// Follows map keys downwards, for example "country", "names", "en". MMDB_get_value is variadic and
// reads keys up to a null pointer; the cast makes sure that the terminator is passed as a pointer.
template <class... Path>
std::optional<MMDB_entry_data_s> value(Record& r, Path... path) {
    MMDB_entry_data_s data{};
    if (MMDB_get_value(&r.entry, &data, path..., static_cast<const char*>(nullptr)) != MMDB_SUCCESS || !data.has_data)
        return std::nullopt;
    return data;
}

template <class... Path>
std::optional<std::string> text(Record& r, Path... path) {
    auto d = value(r, path...);
    if (!d || d->type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
    // The library's string points into the mapped database and is not null-terminated, so the
    // length must come from `data_size`.
    return std::string(d->utf8_string, d->data_size);
}

template <class... Path>
std::optional<double> number(Record& r, Path... path) {
    auto d = value(r, path...);
    if (!d) return std::nullopt;
    if (d->type == MMDB_DATA_TYPE_DOUBLE) return d->double_value;
    if (d->type == MMDB_DATA_TYPE_FLOAT) return static_cast<double>(d->float_value);
    // Integers are not converted: a coordinate stored as one counts as absent.
    return std::nullopt;
}

template <class... Path>
std::optional<std::uint32_t> unsigned32(Record& r, Path... path) {
    auto d = value(r, path...);
    if (!d) return std::nullopt;
    switch (d->type) {
        case MMDB_DATA_TYPE_UINT16: return d->uint16;
        case MMDB_DATA_TYPE_UINT32: return d->uint32;
        case MMDB_DATA_TYPE_UINT64:
            // 4,294,967,295 passes, while 4,294,967,296 yields nothing instead of wrapping to 0.
            if (d->uint64 <= UINT32_MAX) return static_cast<std::uint32_t>(d->uint64);
            return std::nullopt;
        default: return std::nullopt;
    }
}

}  // namespace

GeoIp::GeoIp(std::unique_ptr<MmdbReader> country, std::unique_ptr<MmdbReader> asn, std::unique_ptr<MmdbReader> city,
             std::optional<IpDb> ipdb)
    : country_(std::move(country)), asn_(std::move(asn)), city_(std::move(city)), ipdb_(std::move(ipdb)) {}

GeoIp::~GeoIp() = default;

// The order of the blocks sets the precedence: country, ASN and city databases, then IpDb.
// Coordinates and city name come from the city database alone, and the continent from the country
// database alone.
GeoInfo GeoIp::lookup(const boost::asio::ip::address& ip) const {
    GeoInfo info;
    sockaddr_storage storage{};
    if (ip.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
        sin->sin_family = AF_INET;
        const auto bytes = ip.to_v4().to_bytes();
        // `to_bytes` gives network order, which is what the socket address holds, so no byte swap
        // is needed.
        std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
        sin6->sin6_family = AF_INET6;
        const auto bytes = ip.to_v6().to_bytes();
        std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(&storage);

    // A record without "country", "location" or "city" simply yields nothing under those paths, so
    // no separate presence test is made (each path walk costs a decode).
    if (auto r = find(country_.get(), sa); r.found) {
        info.country_code = text(r, "country", "iso_code");
        info.country_name = text(r, "country", "names", "en");
        info.continent = text(r, "continent", "names", "en");
    }
    if (auto r = find(asn_.get(), sa); r.found) {
        info.asn = unsigned32(r, "autonomous_system_number");
        info.asn_org = text(r, "autonomous_system_organization");
    }
    if (auto r = find(city_.get(), sa); r.found) {
        info.latitude = number(r, "location", "latitude");
        info.longitude = number(r, "location", "longitude");
        info.city = text(r, "city", "names", "en");
        // The city database's country name is considered only when the code was missing too; a
        // code from the country database without a name keeps its name empty.
        if (!info.country_code) {
            info.country_code = text(r, "country", "iso_code");
            if (!info.country_name) info.country_name = text(r, "country", "names", "en");
        }
    }
    if (ipdb_) {
        std::optional<std::uint32_t> v4;
        if (ip.is_v4()) {
            v4 = ip.to_v4().to_uint();
        } else if (ip.to_v6().is_v4_mapped()) {
            v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_uint();
        }
        if (v4) {
            if (!info.country_code) info.country_code = ipdb_->find_country(*v4);
            // Number and organisation are filled separately, so a number already found is kept
            // even if only the name comes from here.
            if (!info.asn || !info.asn_org) {
                if (auto found = ipdb_->find_asn(*v4)) {
                    if (!info.asn) info.asn = found->first;
                    if (!info.asn_org) info.asn_org = std::move(found->second);
                }
            }
        }
    }
    return info;
}

boost::asio::awaitable<void> ensure_dbip_city_lite(core::BlockingPool& pool, std::string dir, std::string url) {
    const std::string city_path = fmt::format("{}/{}", dir, kCityDbFile);
    const std::string dbip_path = join_path(dir, kDbIpCityFile);
    if (core::path_exists(city_path)) {
        CVT_DEBUG(kTarget, "GeoLite2-City.mmdb présent, pas de téléchargement DB-IP");
        co_return;
    }
    // A negative age means a modification time ahead of the clock. Such a file is fetched again,
    // as it could otherwise pass for fresh long after its 32 days.
    if (const auto age = core::file_age(dbip_path); age && age->count() >= 0 && *age < kDbIpMaxAge) co_return;

    CVT_INFO(kTarget, "🌍  Téléchargement DB-IP City Lite (~19 MB, CC BY 4.0, attribution db-ip.com)...");
    platform::HttpRequest request{.url = url, .timeout = kDbIpTimeout, .max_body_bytes = kMaxCompressedBytes};
    auto response = co_await platform::http_send_async(pool, std::move(request));
    if (!response) {
        if (platform::is_body_error(response.error())) {
            CVT_WARN(kTarget, "GeoIP: lecture DB-IP City Lite échouée: {}", response.error().message());
        } else {
            CVT_WARN(kTarget, "GeoIP: téléchargement DB-IP City Lite échoué: {}", response.error().message());
        }
        co_return;
    }
    if (response->status < 200 || response->status > 299) {
        CVT_WARN(kTarget, "GeoIP: téléchargement DB-IP City Lite échoué: HTTP {}",
                 platform::http_status_text(response->status));
        co_return;
    }
    // Unpacking comes before the write, so a damaged archive is dropped before the installed file
    // is touched.
    auto plain = platform::gunzip(response->body, kMaxDatabaseBytes);
    response->body.clear();
    if (!plain) {
        CVT_WARN(kTarget, "GeoIP: décompression DB-IP City Lite échouée: {}", plain.error().message());
        co_return;
    }
    // Measured now because the next statement moves the data away; 20,971,520 bytes are logged as
    // 20.0 MB.
    const double megabytes = static_cast<double>(plain->size()) / 1'048'576.0;
    auto written = co_await save_download_async(pool, dbip_path, std::move(*plain));
    if (!written) {
        CVT_WARN(kTarget, "GeoIP: écriture DB-IP City Lite échouée: {}", written.error().message());
        co_return;
    }
    CVT_INFO(kTarget, "✅  DB-IP City Lite installé: {} ({:.1f} MB)", dbip_path, megabytes);
}

}  // namespace corvantide::threat_intel
