#pragma once

// File helpers that report errors as values (the standard streams and filesystem calls throw or
// hide errno) and keep the properties the agent's files rely on: no partial file ever visible,
// no link followed where a caller asks, no pipe that blocks an open.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace corvantide::core {

class BlockingPool;

// A file descriptor closed when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and returns close's own result, which a writer must check.
    int close() noexcept;
    // Closes now, for a descriptor whose close result tells nothing (a read end, a pipe).
    void reset() noexcept { (void)close(); }

private:
    int fd_ = -1;
};

// Writes all `size` bytes, resuming after signals: 0, or the errno of the write that failed.
int write_all(int fd, const void* data, std::size_t size) noexcept;
inline int write_all(int fd, std::string_view text) noexcept { return write_all(fd, text.data(), text.size()); }

// Reads until `size` bytes are in or the file ends: the count read, or -1 with errno set.
ssize_t read_full(int fd, void* data, std::size_t size);

// Reads the open file to its end, handing each piece to `sink`: 0, or the errno of the read that
// failed.
int read_chunks(int fd, const std::function<void(std::span<const char>)>& sink);

struct ReadOptions {
    // A link in the last component fails the read (ELOOP) instead of being followed.
    bool no_follow = false;
    // Only a plain file is read (anything else fails with EINVAL, a directory with EISDIR); a pipe
    // or device never blocks the open.
    bool regular_only = false;
};

// The whole file; none with errno set when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, ReadOptions options = {});

// The whole file; the error names the path and the cause. errno stays set on failure.
Result<std::string> read_file(const std::filesystem::path& path, ReadOptions options = {});

struct WriteOptions {
    mode_t mode = 0600;
    // Missing parent directories are created first.
    bool create_parents = false;
    // False: an existing file is never replaced; the write fails with EEXIST instead.
    bool replace = true;
};

// Writes `data` to a new file in the same directory (created exclusively, no link followed),
// syncs it and moves it into place, so a reader sees the old file or the new one, never a part,
// and a crash leaves no half-written file under the name. The error names the path and the
// cause; errno stays set on failure.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, WriteOptions options = {});

// The two above on the blocking pool.
boost::asio::awaitable<Result<std::string>> read_file_async(BlockingPool& pool, std::filesystem::path path);
boost::asio::awaitable<Status> write_file_atomic_async(BlockingPool& pool, std::filesystem::path path, std::string data,
                                                       WriteOptions options = {});

// Whether anything (a link is followed) exists under the name; false when it cannot be examined.
bool path_exists(const std::filesystem::path& path);

// How long ago the file was last modified; negative when that lies in the future; none when its
// metadata cannot be read (typically: it does not exist).
std::optional<std::chrono::seconds> file_age(const std::filesystem::path& path);

// Fresh when it exists, is not dated in the future and is at most `max_age` old.
bool is_fresh(const std::filesystem::path& path, std::chrono::seconds max_age);

}  // namespace corvantide::core
