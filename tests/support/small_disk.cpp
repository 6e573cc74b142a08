/*
 * Runs a callback with a size-limited tmpfs mounted over a directory, and fills a file until the
 * disk takes no more. The mount belongs to a worker thread's own mount namespace, so the caller's
 * thread does not see it. An empty result means the callback ran.
 */
#include "support/small_disk.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace corvantide::test {

std::string with_tmpfs(const std::filesystem::path& dir, const char* size, const std::function<void()>& body) {
    std::string failure;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            failure = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        // Where / is a shared mount, the tmpfs would otherwise spread back to the original
        // namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failure = std::string("private mounts: ") + std::strerror(errno);
            return;
        }
        const std::string options = std::string("size=") + size + ",mode=0700";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            failure = std::string("tmpfs: ") + std::strerror(errno);
            return;
        }
        // Runs on this thread because only here is the tmpfs visible at `dir`.
        body();
        ::umount2(dir.c_str(), MNT_DETACH);
    });
    t.join();
    return failure;
}

void fill_disk(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string chunk(64 * 1024, 'x');
    // Short writes count as progress; the loop ends when a write fails, as on a full disk.
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    // The last pages a write can still take one byte at a time.
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
}

}  // namespace corvantide::test
