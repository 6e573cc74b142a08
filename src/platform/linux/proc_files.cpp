/*
 * Lists a directory through opendir and readdir, so one that has vanished or may not be opened
 * gives an empty list where a standard iterator would throw.
 */
#include "platform/linux/proc_files.hpp"

#include <dirent.h>

namespace corvantide::platform::linux_impl {

std::vector<std::string> list_directory(const std::filesystem::path& path) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return out;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        out.emplace_back(name);
    }
    ::closedir(dir);
    return out;
}

}  // namespace corvantide::platform::linux_impl
