/*
 * Stores downloaded data on disk through the blocking pool and joins directory and file names.
 */
#include "threat_intel/files.hpp"

#include "core/files.hpp"

namespace corvantide::threat_intel {

namespace fs = std::filesystem;

boost::asio::awaitable<core::Status> save_download_async(core::BlockingPool& pool, fs::path path, std::string data) {
    co_return co_await core::write_file_atomic_async(pool, std::move(path), std::move(data),
                                                     core::WriteOptions{.mode = 0644, .create_parents = true});
}

std::string join_path(std::string_view dir, std::string_view name) {
    // An absolute `name` would replace `dir` altogether, as `/` on filesystem paths does.
    return (fs::path(std::string(dir)) / std::string(name)).string();
}

}  // namespace corvantide::threat_intel
