#pragma once

// Reading /proc without exceptions: its files and directories can vanish between two reads (a
// process ends), and the standard streams and directory iterators throw on such errors.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvantide::platform::linux_impl {

// The whole file; none when it cannot be opened or a read fails.
std::optional<std::string> read_proc_file(const std::filesystem::path& path);

// The entry names of a directory ("." and ".." left out); empty when it cannot be read.
std::vector<std::string> list_directory(const std::filesystem::path& path);

}  // namespace corvantide::platform::linux_impl
