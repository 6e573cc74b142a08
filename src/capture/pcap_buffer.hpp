#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace corvantide::capture {

struct PcapPacket {
    std::vector<std::uint8_t> data;
    std::uint32_t ts_sec = 0;
    std::uint32_t ts_usec = 0;
    std::uint32_t caplen = 0;
    std::uint32_t origlen = 0;
};

// The private directory that holds the PCAP dumps: `corvantide-<uid>` under `base` (by default the
// system's temporary directory), created with mode 0700. An existing one must be a directory (not
// a link) owned by this user; a wider mode on it is narrowed to 0700.
core::Result<std::filesystem::path> prepare_dump_directory(
    const std::filesystem::path& base = std::filesystem::temp_directory_path());

// The last `capacity` captured frames, each cut to its first 256 bytes, and their dumps to classic
// PCAP files. One writer (the capture thread) and any number of readers.
class PcapRing {
public:
    static constexpr std::size_t kDefaultCapacity = 5000;
    static constexpr std::uint32_t kSnapLength = 256;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit PcapRing(std::string dump_dir, std::size_t capacity = kDefaultCapacity, Clock clock = {});

    void insert(std::span<const std::uint8_t> data, std::uint32_t ts_sec, std::uint32_t ts_usec);

    // Writes the frames held, oldest first, to "<dump_dir>/corvantide_<UTC %Y%m%d_%H%M%S>_<tag>.pcap"
    // and returns that path; none when the ring is empty or the file could not be written. The file
    // appears whole or not at all: it is written under a temporary name created exclusively
    // (no-follow, mode 0600) and renamed into place, replacing a dump of the same name.
    std::optional<std::string> save_to_file(const std::string& tag) const;

    // The frames held, oldest first.
    std::vector<PcapPacket> snapshot() const;

    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t count() const;
    std::uint64_t write_index() const;
    const std::string& dump_dir() const noexcept { return dump_dir_; }

private:
    const std::size_t capacity_;
    const std::string dump_dir_;
    const Clock clock_;
    // Locks are always taken in this order: write_index, slots, count.
    mutable std::shared_mutex write_index_mutex_;
    std::uint64_t write_index_ = 0;
    mutable std::shared_mutex slots_mutex_;
    std::vector<std::optional<PcapPacket>> slots_;
    mutable std::shared_mutex count_mutex_;
    std::size_t count_ = 0;
};

// The 24-byte global header and the records of a classic little-endian PCAP file, microsecond
// time stamps, snapshot length 256, link type Ethernet.
std::vector<std::uint8_t> pcap_file_header();
void append_pcap_record(std::vector<std::uint8_t>& out, const PcapPacket& packet);

}  // namespace corvantide::capture
