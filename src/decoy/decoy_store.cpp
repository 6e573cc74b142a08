#include "decoy/decoy_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/env.hpp"

namespace corvantide::decoy {

namespace fs = std::filesystem;

namespace {

enum class ReadOutcome { Missing, Unreadable, Read };

ReadOutcome read_whole(const fs::path& path, std::string& out) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return ec && ec != std::errc::no_such_file_or_directory ? ReadOutcome::Unreadable
                                                                                         : ReadOutcome::Missing;
    if (!fs::is_regular_file(status)) return ReadOutcome::Unreadable;
    std::ifstream in(path, std::ios::binary);
    if (!in) return ReadOutcome::Unreadable;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return ReadOutcome::Unreadable;
    return ReadOutcome::Read;
}

core::Status errno_error(std::string_view what) {
    return core::fail(std::string(what) + ": " + std::strerror(errno));
}

// Writes all of `text` to a new 0600 file beside `target` and renames it over `target`.
core::Status replace_file(const fs::path& target, std::string_view text) {
    fs::path dir = target.parent_path();
    std::string tmpl = (dir / (target.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return errno_error("create temporary file");
    auto cleanup = [&] { ::unlink(tmpl.c_str()); };
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = errno_error("write temporary file");
            ::close(fd);
            cleanup();
            return err;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        auto err = errno_error("sync temporary file");
        ::close(fd);
        cleanup();
        return err;
    }
    if (::close(fd) != 0) {
        auto err = errno_error("close temporary file");
        cleanup();
        return err;
    }
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
        auto err = errno_error("rename temporary file");
        cleanup();
        return err;
    }
    return {};
}

}  // namespace

DecoyFile read_decoy_file(const fs::path& path) {
    DecoyFile file;
    std::string text;
    switch (read_whole(path, text)) {
        case ReadOutcome::Missing:
            return file;
        case ReadOutcome::Unreadable:
            file.rejected = true;
            return file;
        case ReadOutcome::Read:
            break;
    }
    if (!core::is_valid_utf8(text)) {
        file.rejected = true;
        return file;
    }
    auto decoys = models::read_decoy_list(text);
    if (!decoys) {
        file.rejected = true;
        return file;
    }
    file.decoys = std::move(*decoys);
    return file;
}

std::vector<models::Decoy> load_decoys(const fs::path& path) { return read_decoy_file(path).decoys; }

DecoyStore::DecoyStore(std::string path, std::vector<models::Decoy> decoys, bool keep_file_aside)
    : path_(std::move(path)), decoys_(std::move(decoys)), keep_file_aside_(keep_file_aside) {}

std::shared_ptr<DecoyStore> DecoyStore::open(std::string path) {
    DecoyFile file = read_decoy_file(path);
    return std::make_shared<DecoyStore>(std::move(path), std::move(file.decoys), file.rejected);
}

std::vector<models::Decoy> DecoyStore::list() const {
    return read([](const std::vector<models::Decoy>& d) { return d; });
}

core::Status DecoyStore::keep_rejected_aside() const {
    std::lock_guard lock(aside_mutex_);
    if (!keep_file_aside_) return {};
    std::string aside = path_ + std::string(kRejectedSuffix);
    if (::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
        // Keep the refused file rather than overwrite it; the save is skipped this time.
        return errno_error("keep refused decoy file aside");
    }
    keep_file_aside_ = false;
    return {};
}

core::Status DecoyStore::try_save() const {
    std::shared_lock lock(mutex_);
    std::string text = models::write_decoy_file(decoys_);
    if (auto st = keep_rejected_aside(); !st) return st;
    return replace_file(fs::path(path_), text);
}

void DecoyStore::save() const { (void)try_save(); }

}  // namespace corvantide::decoy
