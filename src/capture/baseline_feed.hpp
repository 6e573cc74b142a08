#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/sharded_map.hpp"

namespace corvantide::baseline {
class BaselineStore;
}
namespace corvantide::threat_intel {
class GeoIp;
}

namespace corvantide::capture {

struct FlowRecord;

// Feeds one expired TCP flow to the endpoint baseline when it went to an address that can be
// public and has a process name. `geoip` may be null.
void observe_flow(const FlowRecord& record, baseline::BaselineStore& store, const threat_intel::GeoIp* geoip);

// Whether an expired flow's destination belongs in the endpoint baseline: an address text (IPv4
// or IPv6, the whole text) that can be public. Refused: IPv4 10/8, 127/8, 172.16/12, 192.168/16,
// 169.254/16, 224/4, 0.0.0.0 and 255.255.255.255; IPv6 ::, ::1 and ff00::/8.
bool is_observable_destination(std::string_view dst_ip);

// SHA-256 of a whole file as 64 lower-case hexadecimal digits, read in chunks; "path:{path}" when
// the file cannot be read.
std::string executable_hash(const std::string& path);

// Executable path -> hash, each path read once per run; an empty path hashes to "".
class ExecutableHashCache {
public:
    std::string hash(const std::string& exe_path);
    std::size_t size() const { return cache_.size(); }
    std::size_t files_read() const noexcept { return files_read_; }

private:
    core::ShardedMap<std::string, std::string> cache_;
    std::size_t files_read_ = 0;
};

// The first `n` characters of a UTF-8 text, never cutting inside a character.
std::string_view leading_characters(std::string_view text, std::size_t n);

}  // namespace corvantide::capture
