/*
 * Loads the decoy list from its JSON file and applies changes to the file before memory. A change
 * copies the list, edits the copy, saves it and only then installs it, all under change_mutex_,
 * while readers take mutex_ just for the copy or look they need. A file refused at loading is
 * renamed aside by the first save, before the new one is written.
 */
#include "decoy/decoy_store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/env.hpp"
#include "core/files.hpp"

namespace corvantide::decoy {

namespace fs = std::filesystem;

namespace {

enum class ReadOutcome { Missing, Unreadable, Read };

// Fills out only for Read. Telling a missing file from an unreadable one relies on errno, so
// nothing may come between the failed read and the test.
ReadOutcome read_whole(const fs::path& path, std::string& out) {
    auto text = core::read_whole_file(path, core::ReadOptions{.regular_only = true});
    if (!text) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Unreadable;
    out = std::move(*text);
    return ReadOutcome::Read;
}

core::Status errno_error(std::string_view what) { return core::fail(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

DecoyFile read_decoy_file(const fs::path& path) {
    DecoyFile file;
    std::string text;
    switch (read_whole(path, text)) {
        // Returned with rejected still false: there is no old content to keep, so the first save
        // simply creates the file.
        case ReadOutcome::Missing: return file;
        case ReadOutcome::Unreadable: file.rejected = true; return file;
        case ReadOutcome::Read: break;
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

// count_ is taken from the member because the parameter has already been moved from. This relies
// on decoys_ being declared before count_.
DecoyStore::DecoyStore(std::string path, std::vector<models::Decoy> decoys, bool keep_file_aside)
    : path_(std::move(path)), decoys_(std::move(decoys)), count_(decoys_.size()), keep_file_aside_(keep_file_aside) {}

std::shared_ptr<DecoyStore> DecoyStore::open(std::string path) {
    DecoyFile file = read_decoy_file(path);
    return std::make_shared<DecoyStore>(std::move(path), std::move(file.decoys), file.rejected);
}

std::vector<models::Decoy> DecoyStore::list() const {
    return read([](const std::vector<models::Decoy>& d) { return d; });
}

// A file that has vanished meanwhile counts as done. The flag is cleared after the first success;
// otherwise the next save would move the store's own good file over the refused one.
core::Status DecoyStore::keep_rejected_aside() const {
    if (!keep_file_aside_) return {};
    std::string aside = path_ + std::string(kRejectedSuffix);
    if (::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
        // Keep the refused file rather than overwrite it; the save is skipped this time.
        return errno_error("keep refused decoy file aside");
    }
    keep_file_aside_ = false;
    return {};
}

// The refused file is moved before the write, which would otherwise replace it. Mode 0600 limits
// the new file to its owner.
core::Status DecoyStore::save_list(const std::vector<models::Decoy>& decoys) const {
    const std::string text = models::write_decoy_file(decoys);
    if (auto st = keep_rejected_aside(); !st) return st;
    return core::write_file_atomic(fs::path(path_), text, core::WriteOptions{.mode = 0600});
}

// The count changes under the same lock as the list. The swap leaves the old list in the
// parameter, so it is freed after the lock is released.
void DecoyStore::install(std::vector<models::Decoy> decoys) {
    std::unique_lock lock(mutex_);
    decoys_.swap(decoys);
    count_.store(decoys_.size(), std::memory_order_release);
}

core::Status DecoyStore::add(models::Decoy decoy) {
    std::lock_guard changing(change_mutex_);
    // Taken before the copy: two additions starting from the same list would otherwise lose one of
    // the decoys. The order is change_mutex_ first, then mutex_.
    std::vector<models::Decoy> next = list();
    next.push_back(std::move(decoy));
    if (auto st = save_list(next); !st) return st;
    install(std::move(next));
    return {};
}

core::Result<std::size_t> DecoyStore::remove(std::string_view id) {
    std::lock_guard changing(change_mutex_);
    std::vector<models::Decoy> next = list();
    const std::size_t removed = std::erase_if(next, [&](const models::Decoy& d) { return d.id == id; });
    if (removed == 0) return removed;
    if (auto st = save_list(next); !st) return std::unexpected(st.error());
    install(std::move(next));
    return removed;
}

core::Status DecoyStore::try_save() const {
    std::lock_guard changing(change_mutex_);
    // Holding change_mutex_ keeps an older copy from being written over the file of a newer
    // change.
    return save_list(list());
}

}  // namespace corvantide::decoy
