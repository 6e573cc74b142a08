#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace corvantide::core {
class BlockingPool;
}

namespace corvantide::threat_intel {

// Stores a downloaded list or database in place of the old one, on the blocking pool. The files
// are public data, readable by all; their directory is created when missing.
boost::asio::awaitable<core::Status> save_download_async(core::BlockingPool& pool, std::filesystem::path path,
                                                         std::string data);

// "dir/name" as the directory text joined with a file name.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace corvantide::threat_intel
