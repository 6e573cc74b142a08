/*
 * Supplies paths fixed at build time and a uniquely named temporary directory tied to an object's
 * lifetime.
 */
#include "support/paths.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace corvantide::test {

std::filesystem::path agent_binary() { return CORVANTIDE_AGENT_BINARY; }
std::filesystem::path source_dir() { return CORVANTIDE_SOURCE_DIR; }

TempDir::TempDir() {
    // mkdtemp overwrites the X's in place, so the string must be writable and afterwards holds the
    // real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "cvt-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing from the destructor.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace corvantide::test
