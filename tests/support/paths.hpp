#pragma once

#include <filesystem>

namespace corvantide::test {

// The built agent and the source tree, as the build system knows them.
std::filesystem::path agent_binary();
std::filesystem::path source_dir();

// A fresh directory under the system's temporary directory, removed when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace corvantide::test
