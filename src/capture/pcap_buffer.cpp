#include "capture/pcap_buffer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/time_text.hpp"

namespace corvantide::capture {

namespace {

constexpr std::string_view kTarget = "corvantide_agent::capture::pcap_buffer";

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::string errno_text(int err) { return std::strerror(err); }

// Opens the dump directory without following a link and checks it is still ours and private.
int open_private_dir(const std::string& dir, int& err) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        err = EPERM;
        ::close(fd);
        return -1;
    }
    return fd;
}

bool is_dump_name(std::string_view name) {
    return name.size() > 16 && name.starts_with("corvantide_") && name.ends_with(".pcap");
}

struct DumpFile {
    std::string name;
    std::uint64_t size = 0;
    struct timespec modified{};
};

// Our dumps in the open directory: plain files of this user with a dump's name, examined without
// following links. Oldest first (modification time, then name).
std::vector<DumpFile> list_dumps(int dir_fd) {
    std::vector<DumpFile> dumps;
    const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return dumps;
    DIR* dir = ::fdopendir(list_fd);
    if (dir == nullptr) {
        ::close(list_fd);
        return dumps;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (!is_dump_name(name)) continue;
        struct stat st{};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        dumps.push_back({std::string(name), static_cast<std::uint64_t>(st.st_size), st.st_mtim});
    }
    ::closedir(dir);
    std::sort(dumps.begin(), dumps.end(), [](const DumpFile& a, const DumpFile& b) {
        if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
        if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
        return a.name < b.name;
    });
    return dumps;
}

// Removes the oldest dumps until `incoming` more bytes fit within `limit`; false when they cannot.
bool make_room(int dir_fd, std::uint64_t incoming, std::uint64_t limit) {
    if (incoming > limit) return false;
    std::vector<DumpFile> dumps = list_dumps(dir_fd);
    std::uint64_t held = 0;
    for (const auto& d : dumps) held += d.size;
    for (const auto& d : dumps) {
        if (held + incoming <= limit) break;
        if (::unlinkat(dir_fd, d.name.c_str(), 0) == 0 || errno == ENOENT) {
            held -= d.size;
            CVT_DEBUG(kTarget, "PCAP dump removed to stay within the directory limit: {}", d.name);
        }
    }
    return held + incoming <= limit;
}

}  // namespace

core::Result<std::filesystem::path> prepare_dump_directory(const std::filesystem::path& base) {
    const auto dir = base / fmt::format("corvantide-{}", ::geteuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return core::fail(fmt::format("cannot create dump directory {}: {}", dir.string(), errno_text(errno)));
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0)
        return core::fail(fmt::format("cannot examine dump directory {}: {}", dir.string(), errno_text(errno)));
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
        return core::fail(fmt::format("dump directory {} is not a directory", dir.string()));
    if (st.st_uid != ::geteuid())
        return core::fail(fmt::format("dump directory {} belongs to another user", dir.string()));
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return core::fail(fmt::format("cannot make dump directory {} private: {}", dir.string(), errno_text(errno)));
    return dir;
}

std::vector<std::uint8_t> pcap_file_header() {
    std::vector<std::uint8_t> h;
    h.reserve(24);
    put_le32(h, 0xa1b2c3d4);
    put_le16(h, 2);
    put_le16(h, 4);
    put_le32(h, 0);  // time-zone correction
    put_le32(h, 0);  // time-stamp accuracy
    put_le32(h, PcapRing::kSnapLength);
    put_le32(h, 1);  // Ethernet
    return h;
}

void append_pcap_record(std::vector<std::uint8_t>& out, const PcapPacket& p) {
    put_le32(out, p.ts_sec);
    put_le32(out, p.ts_usec);
    put_le32(out, p.caplen);
    put_le32(out, p.origlen);
    out.insert(out.end(), p.data.begin(), p.data.end());
}

namespace {
// The position this thread inserted last, in which ring, and its slot: a worker that inserts
// consecutive positions (a single capture thread does) finds its slot without a division and
// knows that the next slot is most likely its own to write too.
struct LastInsert {
    std::uint64_t ring = 0;
    std::uint64_t position = 0;
    std::size_t index = 0;
};
thread_local LastInsert last_insert;
std::atomic<std::uint64_t> next_ring_id{1};
}  // namespace

PcapRing::PcapRing(std::string dump_dir, std::size_t capacity, core::WallNow clock, std::uint64_t dump_dir_limit)
    : capacity_(capacity == 0 ? 1 : capacity),
      dump_dir_(std::move(dump_dir)),
      clock_(clock ? std::move(clock) : core::WallNow([] { return std::chrono::system_clock::now(); })),
      dump_dir_limit_(dump_dir_limit),
      id_(next_ring_id.fetch_add(1, std::memory_order_relaxed)) {
    for (std::size_t first = 0; first < capacity_; first += kChunkSlots)
        chunks_.push_back(std::make_unique_for_overwrite<Slot[]>(std::min(kChunkSlots, capacity_ - first)));
}

void PcapRing::insert(std::span<const std::uint8_t> data, std::uint32_t ts_sec, std::uint32_t ts_usec) {
    const std::size_t keep = std::min<std::size_t>(data.size(), kSnapLength);
    const std::size_t whole_words = keep / sizeof(std::uint64_t);
    const std::size_t tail = keep % sizeof(std::uint64_t);

    const std::uint64_t position = write_index_.fetch_add(1, std::memory_order_relaxed);
    LastInsert& last = last_insert;
    const bool follows = last.ring == id_ && last.position + 1 == position;
    std::size_t index;
    if (follows)
        index = last.index + 1 == capacity_ ? 0 : last.index + 1;
    else
        index = static_cast<std::size_t>(position % capacity_);
    last = {id_, position, index};
    Slot& slot = slot_at(index);
    // The slot of the next position is fetched for writing only when this thread wrote the one
    // before: with several workers it is mostly another worker's to write, and fetching it here
    // would take its lines away from that worker's cache.
    if (follows) {
        const Slot& next = slot_at(index + 1 == capacity_ ? 0 : index + 1);
        const char* lines = reinterpret_cast<const char*>(&next);
        for (std::size_t offset = 0; offset < sizeof(Slot); offset += 64) __builtin_prefetch(lines + offset, 1);
    }
    const std::uint64_t writing = 2 * position + 1;
    std::uint64_t stamp = slot.stamp.load(std::memory_order_relaxed);
    do {
        // Another writer is still copying into this slot (it was held up while the ring went
        // round once), or a later frame took it already: this frame is left out of the ring
        // rather than waited for.
        if ((stamp & 1) != 0 || stamp > writing) return;
    } while (!slot.stamp.compare_exchange_weak(stamp, writing, std::memory_order_relaxed));
    // A reader that sees any of the stores below also sees the slot taken, and drops its copy.
    std::atomic_thread_fence(std::memory_order_release);
    slot.ts_sec.store(ts_sec, std::memory_order_relaxed);
    slot.ts_usec.store(ts_usec, std::memory_order_relaxed);
    slot.caplen.store(static_cast<std::uint32_t>(keep), std::memory_order_relaxed);
    slot.origlen.store(static_cast<std::uint32_t>(data.size()), std::memory_order_relaxed);
    // Copied from the frame straight into the slot, a word at a time; the last word's bytes past
    // the frame are zero.
    const std::uint8_t* from = data.data();
    for (std::size_t i = 0; i < whole_words; ++i) {
        std::uint64_t word;
        std::memcpy(&word, from + i * sizeof word, sizeof word);
        std::atomic_ref<std::uint64_t>(slot.words[i]).store(word, std::memory_order_relaxed);
    }
    if (tail != 0) {
        std::uint64_t word = 0;
        std::memcpy(&word, from + whole_words * sizeof word, tail);
        std::atomic_ref<std::uint64_t>(slot.words[whole_words]).store(word, std::memory_order_relaxed);
    }
    slot.stamp.store(writing + 1, std::memory_order_release);
}

bool PcapRing::read_slot(std::uint64_t position, SlotCopy& out, std::chrono::steady_clock::time_point budget) const {
    const std::size_t index = static_cast<std::size_t>(position % capacity_);
    Slot& slot = slot_at(index);
    const std::uint64_t whole = 2 * position + 2;
    std::uint64_t stamp = slot.stamp.load(std::memory_order_acquire);
    // Its writer has the position but has not finished with the slot (or not begun).
    while (stamp < whole) {
        if (std::chrono::steady_clock::now() >= budget) return false;
        std::this_thread::yield();
        stamp = slot.stamp.load(std::memory_order_acquire);
    }
    if (stamp != whole) return false;  // a later frame has the slot
    out.ts_sec = slot.ts_sec.load(std::memory_order_relaxed);
    out.ts_usec = slot.ts_usec.load(std::memory_order_relaxed);
    out.caplen = std::min(slot.caplen.load(std::memory_order_relaxed), kSnapLength);
    out.origlen = slot.origlen.load(std::memory_order_relaxed);
    const std::size_t word_count = (out.caplen + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
    for (std::size_t i = 0; i < word_count; ++i)
        out.words[i] = std::atomic_ref<std::uint64_t>(slot.words[i]).load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.stamp.load(std::memory_order_relaxed) == whole;
}

template <class Take>
std::size_t PcapRing::read_frames(Take&& take) const {
    // Rounds after the first read what was inserted during the one before; a reader copies a slot
    // far faster than frames arrive, so each round is shorter than the last.
    constexpr int kRounds = 4;
    // The longest a reader waits, in all, for frames whose writers are still copying them in.
    constexpr std::chrono::milliseconds kWaitBudget{20};
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    const auto budget = std::chrono::steady_clock::now() + kWaitBudget;
    const auto copies = std::make_unique_for_overwrite<SlotCopy[]>(capacity_);
    std::vector<std::uint64_t> held(capacity_, kNone);
    const auto first_of = [this](std::uint64_t end) { return end - std::min<std::uint64_t>(end, capacity_); };

    std::uint64_t end = write_index_.load(std::memory_order_acquire);
    std::uint64_t from = first_of(end);
    for (int round = 1;; ++round) {
        for (std::uint64_t p = from; p < end; ++p) {
            const std::size_t i = static_cast<std::size_t>(p % capacity_);
            if (read_slot(p, copies[i], budget)) held[i] = p;
        }
        if (round == kRounds) break;
        const std::uint64_t next = write_index_.load(std::memory_order_acquire);
        if (next == end) break;
        from = std::max(end, first_of(next));
        end = next;
    }
    std::size_t given = 0;
    for (std::uint64_t p = first_of(end); p < end; ++p) {
        const std::size_t i = static_cast<std::size_t>(p % capacity_);
        if (held[i] != p) continue;
        take(copies[i]);
        ++given;
    }
    return given;
}

std::vector<PcapPacket> PcapRing::snapshot() const {
    std::vector<PcapPacket> out;
    out.reserve(count());
    (void)read_frames([&](const SlotCopy& c) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.words);
        out.push_back(
            PcapPacket{std::vector<std::uint8_t>(bytes, bytes + c.caplen), c.ts_sec, c.ts_usec, c.caplen, c.origlen});
    });
    return out;
}

std::size_t PcapRing::count() const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(write_index(), capacity_));
}

std::uint64_t PcapRing::write_index() const { return write_index_.load(std::memory_order_acquire); }

std::string pcap_tag_text(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), kMaxTagLength));
    // Character by character: a whole UTF-8 sequence, or one byte that starts none, becomes one "_".
    for (std::size_t i = 0; i < text.size() && out.size() < kMaxTagLength;) {
        const char c = text[i];
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        if (kept) {
            out += c;
            ++i;
            continue;
        }
        out += '_';
        i += std::max<std::size_t>(1, core::utf8_sequence_length(text.substr(i)));
    }
    return out;
}

std::size_t PcapRing::copy_records(std::uint8_t* out, std::size_t& size) const {
    std::uint8_t* at = out;
    const std::size_t frames = read_frames([&](const SlotCopy& c) {
        const std::uint32_t fields[4] = {c.ts_sec, c.ts_usec, c.caplen, c.origlen};
        for (const std::uint32_t v : fields) {
            for (int i = 0; i < 4; ++i) *at++ = static_cast<std::uint8_t>(v >> (8 * i));
        }
        std::memcpy(at, c.words, c.caplen);
        at += c.caplen;
    });
    size = static_cast<std::size_t>(at - out);
    return frames;
}

std::optional<std::string> PcapRing::save_to_file(const std::string& raw_tag,
                                                  std::optional<std::chrono::system_clock::time_point> at) const {
    // The records are laid out as the file holds them, into room taken before the ring is read.
    const std::size_t room = capacity_ * (16 + kSnapLength);
    const auto records = std::make_unique_for_overwrite<std::uint8_t[]>(room);
    std::size_t records_size = 0;
    const std::size_t frame_count = copy_records(records.get(), records_size);
    if (frame_count == 0) return std::nullopt;

    // Whatever the tag holds, the name stays one component of the dump directory and fits NAME_MAX.
    const std::string tag = pcap_tag_text(raw_tag);
    const std::string base = fmt::format(
        "corvantide_{}_{}",
        core::compact_stamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(at ? *at : clock_())), tag);
    std::string name = base + ".pcap";
    std::string path = fmt::format("{}/{}", dump_dir_, name);

    int err = 0;
    const int dir_fd = open_private_dir(dump_dir_, err);
    if (dir_fd < 0) {
        CVT_WARN(kTarget, "Failed to create PCAP file {}: {}", path, errno_text(err));
        return std::nullopt;
    }
    static std::atomic<std::uint64_t> sequence{0};
    const std::string temp = fmt::format(".corvantide.{}.{}.tmp", ::getpid(), sequence.fetch_add(1));
    const int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        CVT_WARN(kTarget, "Failed to create PCAP file {}: {}", path, errno_text(errno));
        ::close(dir_fd);
        return std::nullopt;
    }
    auto abandon = [&] {
        ::close(fd);
        ::unlinkat(dir_fd, temp.c_str(), 0);
        ::close(dir_fd);
    };

    const auto header = pcap_file_header();
    if ((err = core::write_all(fd, header.data(), header.size())) != 0) {
        CVT_WARN(kTarget, "Failed to write PCAP header: {}", errno_text(err));
        abandon();
        return std::nullopt;
    }
    // A failed record would leave a file that readers cannot parse past it, so the dump is
    // abandoned rather than reported as saved.
    if ((err = core::write_all(fd, records.get(), records_size)) != 0) {
        CVT_WARN(kTarget, "Failed to write PCAP packet: {}", errno_text(err));
        abandon();
        return std::nullopt;
    }
    if (::close(fd) != 0) {
        CVT_WARN(kTarget, "Failed to write PCAP packet: {}", errno_text(errno));
        ::unlinkat(dir_fd, temp.c_str(), 0);
        ::close(dir_fd);
        return std::nullopt;
    }
    const std::uint64_t dump_size = header.size() + records_size;
    std::lock_guard dumping(dump_mutex_);
    if (!make_room(dir_fd, dump_size, dump_dir_limit_)) {
        CVT_WARN(kTarget, "Failed to create PCAP file {}: the dump directory's limit of {} bytes leaves no room", path,
                 dump_dir_limit_);
        ::unlinkat(dir_fd, temp.c_str(), 0);
        ::close(dir_fd);
        return std::nullopt;
    }
    // A link never replaces an existing name, so an earlier dump of the same second and tag is kept
    // and this one takes the next free "_N".
    int linked = -1;
    for (unsigned n = 1; n <= kMaxNameTries; ++n) {
        if (n > 1) {
            name = fmt::format("{}_{}.pcap", base, n);
            path = fmt::format("{}/{}", dump_dir_, name);
        }
        linked = ::linkat(dir_fd, temp.c_str(), dir_fd, name.c_str(), 0);
        if (linked == 0 || errno != EEXIST) break;
    }
    const int link_err = errno;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    ::close(dir_fd);
    if (linked != 0) {
        CVT_WARN(kTarget, "Failed to create PCAP file {}: {}", path, errno_text(link_err));
        return std::nullopt;
    }
    CVT_INFO(kTarget, " PCAP capture saved: {} ({} packets)", path, frame_count);
    return path;
}

DumpRead read_dump_file(const std::string& dump_dir, const std::string& name) {
    DumpRead out;
    if (dump_dir.empty() || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return out;
    }
    int err = 0;
    const int dir_fd = open_private_dir(dump_dir, err);
    if (dir_fd < 0) return out;
    // A name whose metadata cannot be read, for whatever reason (absent, too long, out of reach), is
    // no dump to hand out.
    struct stat meta{};
    if (::fstatat(dir_fd, name.c_str(), &meta, AT_SYMLINK_NOFOLLOW) != 0) {
        ::close(dir_fd);
        return out;
    }
    // No link is followed and a pipe or device never blocks the open.
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    err = errno;
    ::close(dir_fd);
    if (fd < 0) {
        if (err == ENOENT || err == ELOOP || err == ENOTDIR) return out;
        out.status = DumpRead::Status::ReadError;
        out.error = errno_text(err);
        return out;
    }
    struct stat st{};
    out.status = DumpRead::Status::ReadError;
    if (::fstat(fd, &st) != 0) {
        out.error = errno_text(errno);
    } else if (S_ISDIR(st.st_mode)) {
        out.error = errno_text(EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        out.error = "not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        out.error = "not a dump of this agent";
    } else if (static_cast<std::uint64_t>(st.st_size) > kMaxDumpRead) {
        out.error = "file too large";
    } else {
        out.bytes.resize(static_cast<std::size_t>(st.st_size));
        const ssize_t got = core::read_full(fd, out.bytes.data(), out.bytes.size());
        if (got < 0) {
            out.error = errno_text(errno);
        } else {
            out.bytes.resize(static_cast<std::size_t>(got));
            out.status = DumpRead::Status::Ok;
        }
    }
    ::close(fd);
    if (out.status != DumpRead::Status::Ok) out.bytes.clear();
    return out;
}

}  // namespace corvantide::capture
