/*
 * Wraps POSIX file calls so that failures come back as values with errno kept. Reads go through
 * one chunk loop, whole-file reads add the open and its checks, and read_file adds the error text.
 * Writes fill a temporary file beside the target, sync it, close it and only then give it the
 * final name. The async forms run the same functions on the blocking pool.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "core/blocking_pool.hpp"

namespace corvantide::core {

namespace fs = std::filesystem;

namespace {

// The message is built first, so that nothing it calls can change the errno left for the caller.
std::unexpected<Error> errno_error(const fs::path& path, int err) {
    auto error = fail(fmt::format("{}: {}", path.string(), std::strerror(err)));
    errno = err;
    return error;
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::close() noexcept {
    if (fd_ < 0) return 0;
    // Ownership is given up before the call, so the destructor cannot close the number a second
    // time, even when close reports an error.
    return ::close(release());
}

int write_all(int fd, const void* data, std::size_t size) noexcept {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may take only part of the data, so the loop goes on from the first byte not yet
        // taken.
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// A count below `size` means the file ended early; it is not an error.
ssize_t read_full(int fd, void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, at + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

int read_chunks(int fd, const std::function<void(std::span<const char>)>& sink) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        // The span points into the local buffer, which the next read overwrites, so the sink must
        // copy what it wants to keep.
        sink(std::span<const char>(buffer, static_cast<std::size_t>(n)));
    }
}

std::optional<std::string> read_whole_file(const fs::path& path, ReadOptions options) {
    int flags = O_RDONLY | O_CLOEXEC;
    if (options.no_follow) flags |= O_NOFOLLOW;
    // Lets the open of a pipe return without waiting for a writer; the type test below then
    // refuses it.
    if (options.regular_only) flags |= O_NONBLOCK;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return std::nullopt;
    if (options.regular_only) {
        struct stat st{};
        // Examines the opened descriptor, not the path, so the file tested is the file read even
        // if the name is changed meanwhile.
        if (::fstat(fd.get(), &st) != 0) return std::nullopt;
        if (!S_ISREG(st.st_mode)) {
            errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            return std::nullopt;
        }
    }
    std::string out;
    if (const int err = read_chunks(fd.get(),
                                    [&out](std::span<const char> piece) { out.append(piece.data(), piece.size()); });
        err != 0) {
        errno = err;
        return std::nullopt;
    }
    return out;
}

Result<std::string> read_file(const fs::path& path, ReadOptions options) {
    auto text = read_whole_file(path, options);
    if (!text) return errno_error(path, errno);
    return std::move(*text);
}

Status write_file_atomic(const fs::path& path, std::string_view data, WriteOptions options) {
    if (options.create_parents && path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);  // the open below reports real trouble
    }
    std::random_device random;
    fs::path temp;
    UniqueFd fd;
    // Only a name already taken is worth another random suffix; any other failure ends the loop at
    // once.
    for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
        temp = path;
        // The suffix keeps the file in the target's directory, because rename and link cannot
        // cross file systems. A random value of 42 gives `.tmp-0000002a`.
        temp += fmt::format(".tmp-{:08x}", random());
        fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) return errno_error(temp, errno);
    // Takes the error number by value, so that the close and unlink here cannot overwrite it.
    // After the explicit close below, the close in here does nothing.
    auto abandon = [&](int err) {
        fd.close();
        ::unlink(temp.c_str());
        return errno_error(path, err);
    };
    if (const int err = write_all(fd.get(), data.data(), data.size()); err != 0) return abandon(err);
    // Must come before the rename, or a crash could leave the final name on a file whose data
    // never reached the disk.
    if (::fsync(fd.get()) != 0) return abandon(errno);
    // Some file systems report a failed write only at close, so the result is checked while the
    // old file is still in place.
    if (fd.close() != 0) return abandon(errno);
    // A link never replaces an existing name; a rename does, in one step.
    if (options.replace ? ::rename(temp.c_str(), path.c_str()) != 0 : ::link(temp.c_str(), path.c_str()) != 0) {
        return abandon(errno);
    }
    // After a link both names lead to the same file, so the temporary one is dropped.
    if (!options.replace) ::unlink(temp.c_str());
    return {};
}

boost::asio::awaitable<Result<std::string>> read_file_async(BlockingPool& pool, fs::path path) {
    const fs::path* borrowed = &path;  // lives in this frame until the job is done
    co_return co_await pool.run([borrowed] { return read_file(*borrowed); });
}

boost::asio::awaitable<Status> write_file_atomic_async(BlockingPool& pool, fs::path path, std::string data,
                                                       WriteOptions options) {
    const fs::path* p = &path;  // both live in this frame until the job is done
    const std::string* d = &data;
    co_return co_await pool.run([p, d, options] { return write_file_atomic(*p, *d, options); });
}

bool path_exists(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::chrono::seconds> file_age(const fs::path& path) {
    std::error_code ec;
    const auto mtime = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    // Rounds down, not towards zero: a time half a second ahead gives -1, which is_fresh refuses,
    // where truncation would give 0.
    return std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - mtime);
}

bool is_fresh(const fs::path& path, std::chrono::seconds max_age) {
    const auto age = file_age(path);
    return age && age->count() >= 0 && *age <= max_age;
}

}  // namespace corvantide::core
