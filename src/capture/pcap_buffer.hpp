#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/now.hpp"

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
// PCAP files. Any number of writers (the capture workers) and readers, none of them holding a lock
// while it copies a frame: an insert takes the next position from one counter, and that order is
// the ring's capture order. A writer never waits, for another writer or for a reader; a reader
// copies each slot and keeps the copy only if no writer touched the slot meanwhile.
class PcapRing {
public:
    static constexpr std::size_t kDefaultCapacity = 5000;
    static constexpr std::uint32_t kSnapLength = 256;
    // The most our dumps may take in the dump directory, together.
    static constexpr std::uint64_t kDumpDirLimit = 256ull << 20;

    explicit PcapRing(std::string dump_dir, std::size_t capacity = kDefaultCapacity, core::WallNow clock = {},
                      std::uint64_t dump_dir_limit = kDumpDirLimit);

    void insert(std::span<const std::uint8_t> data, std::uint32_t ts_sec, std::uint32_t ts_usec);

    // Writes the frames held, oldest first, to "<dump_dir>/corvantide_<UTC %Y%m%d_%H%M%S>_<tag>.pcap"
    // and returns that path; none when the ring is empty or the file could not be written. The tag
    // is taken through pcap_tag_text. The file appears whole or not at all: it is written under a
    // temporary name created exclusively (no-follow, mode 0600) and linked into place; a name that
    // exists is kept, and the new dump takes "_2", "_3", ... before ".pcap". When the dumps already
    // there and the new one would pass the directory's limit, the oldest dumps are removed first;
    // a dump larger than the limit by itself is not kept. Only our own dump files count and go:
    // plain files of this user named "corvantide_*.pcap", never through a link. `at` names the
    // file: the time of the frame the dump was taken for; none: the ring's clock now.
    std::optional<std::string> save_to_file(const std::string& tag,
                                            std::optional<std::chrono::system_clock::time_point> at = {}) const;

    // The frames held, oldest first.
    std::vector<PcapPacket> snapshot() const;

    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t count() const;
    std::uint64_t write_index() const;
    const std::string& dump_dir() const noexcept { return dump_dir_; }

private:
    static constexpr unsigned kMaxNameTries = 10000;
    // Writes the held frames' records, oldest first, as a PCAP file lays them out, to `out` (room
    // for capacity_ full records); sets `size` to the bytes written and returns the frame count.
    std::size_t copy_records(std::uint8_t* out, std::size_t& size) const;

    const std::size_t capacity_;
    const std::string dump_dir_;
    const core::WallNow clock_;
    const std::uint64_t dump_dir_limit_;
    // Tells this ring from one that lived earlier at the same address.
    const std::uint64_t id_;
    // One dump at a time makes room and takes its name, so two cannot both count the same free space.
    mutable std::mutex dump_mutex_;
    // Frames inserted since the start: the next insert takes this position, and slot position %
    // capacity_. Every insert of every worker changes it, so nothing else shares its line.
    alignas(64) std::atomic<std::uint64_t> write_index_{0};
    static constexpr std::size_t kSlotWords = kSnapLength / sizeof(std::uint64_t);
    // A slot's stamp says which frame it holds and whether that frame is whole: 2p + 1 while the
    // writer of position p copies it in, 2p + 2 once it has, 0 never written. A reader that finds
    // the same whole stamp before and after its copy has a frame no writer touched. The stamp and
    // the lengths sit on the line of the frame's first bytes, and no slot shares a line with
    // another: consecutive frames are mostly written by different workers.
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> stamp{0};
        std::atomic<std::uint32_t> ts_sec{0};
        std::atomic<std::uint32_t> ts_usec{0};
        std::atomic<std::uint32_t> caplen{0};
        std::atomic<std::uint32_t> origlen{0};
        // Read and written a word at a time.
        std::uint64_t words[kSlotWords];
    };
    // A frame as a reader copied it out.
    struct SlotCopy {
        std::uint32_t ts_sec = 0, ts_usec = 0, caplen = 0, origlen = 0;
        std::uint64_t words[kSlotWords];
    };
    // Copies the frame of `position` out of its slot; false when the slot no longer holds it (or
    // never will: its writer gave it up). A frame still being written is waited for while `budget`
    // lasts, so a dump taken right after an insert holds that frame.
    bool read_slot(std::uint64_t position, SlotCopy& out, std::chrono::steady_clock::time_point budget) const;
    // Calls `take(position, copy)` for the frames held, oldest first. Frames written while it reads
    // are read too, up to a few rounds, and the last `capacity_` positions read are the ones given,
    // so a dump taken under a flood still holds a whole ring. Returns the count given.
    template <class Take>
    std::size_t read_frames(Take&& take) const;

    // Slot i is slot_at(i). The slots come in chunks of kChunkSlots that stay below the allocator's
    // mapping threshold.
    static constexpr std::size_t kChunkSlots = 256;
    Slot& slot_at(std::size_t index) const noexcept { return chunks_[index / kChunkSlots][index % kChunkSlots]; }
    std::vector<std::unique_ptr<Slot[]>> chunks_;
};

// The tag as it goes into a dump's file name: every character other than an ASCII letter, a digit,
// ".", "-" or "_" (a whole UTF-8 sequence, or one byte that starts none) becomes one "_", and it is
// cut so that the name fits the file system.
inline constexpr std::size_t kMaxTagLength = 200;
std::string pcap_tag_text(std::string_view text);

// One file of the dump directory as the download route reads it: only a plain file of this user,
// named directly inside the directory, never through a link.
struct DumpRead {
    enum class Status { Ok, NotFound, ReadError } status = Status::NotFound;
    std::string bytes;
    std::string error;  // for ReadError
};
inline constexpr std::uint64_t kMaxDumpRead = 64ull << 20;
DumpRead read_dump_file(const std::string& dump_dir, const std::string& name);

// The 24-byte global header and the records of a classic little-endian PCAP file, microsecond
// time stamps, snapshot length 256, link type Ethernet.
std::vector<std::uint8_t> pcap_file_header();
void append_pcap_record(std::vector<std::uint8_t>& out, const PcapPacket& packet);

}  // namespace corvantide::capture
