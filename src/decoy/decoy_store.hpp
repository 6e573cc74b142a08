#pragma once

// The decoy list: in memory behind a blocking reader-writer lock, on disk in one pretty JSON
// file in the working directory. The file is read once at start-up and rewritten whole by every
// change; a save writes a temporary file beside it and renames it over the old one, so a failed
// write never leaves a truncated list behind.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "models/decoy.hpp"

namespace corvantide::decoy {

inline constexpr std::string_view kDecoyFile = "corvantide-decoys.json";
// Appended to the name of a file that could not be read when it is moved aside.
inline constexpr std::string_view kRejectedSuffix = ".rejected";

struct DecoyFile {
    std::vector<models::Decoy> decoys;
    // The file exists but could not be read or was refused: its content must not be lost to the
    // first save.
    bool rejected = false;
};

// Never fails and never logs: a missing file is an empty list; a file that cannot be read, is
// not valid UTF-8 or is refused by the reader (all or nothing) is an empty list marked rejected.
DecoyFile read_decoy_file(const std::filesystem::path& path);
std::vector<models::Decoy> load_decoys(const std::filesystem::path& path = kDecoyFile);

class DecoyStore {
public:
    DecoyStore(std::string path, std::vector<models::Decoy> decoys, bool keep_file_aside = false);

    // Reads the file at `path` (relative: the working directory) and builds the store.
    static std::shared_ptr<DecoyStore> open(std::string path = std::string(kDecoyFile));

    const std::string& path() const noexcept { return path_; }

    // Runs `f(const std::vector<Decoy>&)` under the read lock; `f` must not block or save.
    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(std::as_const(decoys_));
    }
    // Whether the list is empty, without the lock: every captured packet asks, and a reader count
    // that every capture worker writes costs more than the check it guards.
    bool empty() const noexcept { return count_.load(std::memory_order_acquire) == 0; }
    std::vector<models::Decoy> list() const;

    // A change takes effect only once the file holding the changed list is in place: when the file
    // cannot be written (a full disk, a read-only directory) the list stays as it was and the error
    // says why, so no change is taken for saved that a restart would lose. Changes are made one at a
    // time; readers of the list never wait for the file.
    // Appends `decoy` at the end of the list.
    core::Status add(models::Decoy decoy);
    // Removes every decoy whose id is `id` byte for byte; how many went. None: the file is left alone.
    core::Result<std::size_t> remove(std::string_view id);

    // Rewrites the file from the current list.
    core::Status try_save() const;

private:
    // Under change_mutex_.
    core::Status save_list(const std::vector<models::Decoy>& decoys) const;
    core::Status keep_rejected_aside() const;
    void install(std::vector<models::Decoy> decoys);

    std::string path_;
    mutable std::shared_mutex mutex_;
    std::vector<models::Decoy> decoys_;
    std::atomic<std::size_t> count_{0};
    // Held from the copy a change starts from until the changed list is installed.
    mutable std::mutex change_mutex_;
    mutable bool keep_file_aside_;
};

}  // namespace corvantide::decoy
