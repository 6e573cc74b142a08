#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace corvantide::core {
class BlockingPool;
}

namespace corvantide::threat_intel {

// How long ago the file was last modified; negative when that lies in the future; none when its
// metadata cannot be read (typically: it does not exist).
std::optional<std::chrono::seconds> file_age(const std::filesystem::path& path);

// Fresh when it exists, is not dated in the future and is at most `max_age` old.
bool is_fresh(const std::filesystem::path& path, std::chrono::seconds max_age);

// Reads a whole file.
core::Result<std::string> read_file(const std::filesystem::path& path);

// Writes `data` beside `path` and renames it into place, so a reader sees the old file or the new
// one, never a part. Missing parent directories are created.
core::Status write_file_replace(const std::filesystem::path& path, std::string_view data);

// The two above on the blocking pool.
boost::asio::awaitable<core::Result<std::string>> read_file_async(core::BlockingPool& pool,
                                                                  std::filesystem::path path);
boost::asio::awaitable<core::Status> write_file_replace_async(core::BlockingPool& pool, std::filesystem::path path,
                                                              std::string data);

// "dir/name" as the directory text joined with a file name.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace corvantide::threat_intel
