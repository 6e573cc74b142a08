#pragma once

// Listing /proc without exceptions: its directories can vanish between two reads (a process
// ends), and the standard directory iterators throw on such errors. Its files are read with
// core::read_whole_file for the same reason.

#include <filesystem>
#include <string>
#include <vector>

namespace corvantide::platform::linux_impl {

// The entry names of a directory ("." and ".." left out); empty when it cannot be read.
std::vector<std::string> list_directory(const std::filesystem::path& path);

}  // namespace corvantide::platform::linux_impl
