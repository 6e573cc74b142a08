#pragma once

// A file system that runs out of room, without touching the machine's own: a small tmpfs mounted in
// a mount namespace that only one thread (and the threads it starts) sees. Needs root.

#include <filesystem>
#include <functional>
#include <string>

namespace corvantide::test {

// Runs `body` on a thread of its own whose mount namespace has a tmpfs of `size` (mount's form, as
// "4m") on `dir`: what the thread opens there lives on that file system. Empty, or why not.
std::string with_tmpfs(const std::filesystem::path& dir, const char* size, const std::function<void()>& body);

// Writes into `path` until the file system has no room left.
void fill_disk(const std::filesystem::path& path);

}  // namespace corvantide::test
