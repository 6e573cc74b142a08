#include "threat_intel/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "core/blocking_pool.hpp"

namespace corvantide::threat_intel {

namespace fs = std::filesystem;

std::optional<std::chrono::seconds> file_age(const fs::path& path) {
    std::error_code ec;
    const auto mtime = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - mtime);
}

bool is_fresh(const fs::path& path, std::chrono::seconds max_age) {
    const auto age = file_age(path);
    return age && age->count() >= 0 && *age <= max_age;
}

core::Result<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    std::string data;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return core::fail(fmt::format("{}: {}", path.string(), std::strerror(err)));
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

core::Status write_file_replace(const fs::path& path, std::string_view data) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);  // the open below reports real trouble

    std::random_device rd;
    const fs::path tmp = path.string() + fmt::format(".part-{:08x}", rd());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return core::fail(fmt::format("{}: {}", tmp.string(), std::strerror(errno)));
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return core::fail(fmt::format("{}: {}", path.string(), std::strerror(err)));
    };
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return core::fail(fmt::format("{}: {}", path.string(), std::strerror(err)));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return core::fail(fmt::format("{}: {}", path.string(), std::strerror(err)));
    }
    return {};
}

boost::asio::awaitable<core::Result<std::string>> read_file_async(core::BlockingPool& pool, fs::path path) {
    const fs::path* borrowed = &path;  // lives in this frame until the job is done
    co_return co_await pool.run([borrowed] { return read_file(*borrowed); });
}

boost::asio::awaitable<core::Status> write_file_replace_async(core::BlockingPool& pool, fs::path path,
                                                              std::string data) {
    const fs::path* p = &path;  // both live in this frame until the job is done
    const std::string* d = &data;
    co_return co_await pool.run([p, d] { return write_file_replace(*p, *d); });
}

std::string join_path(std::string_view dir, std::string_view name) {
    return (fs::path(std::string(dir)) / std::string(name)).string();
}

}  // namespace corvantide::threat_intel
