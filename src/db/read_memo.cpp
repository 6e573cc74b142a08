#include "db/read_memo.hpp"

#include <algorithm>
#include <chrono>

namespace corvantide::db {

namespace {

// A caller waits this long at most for another one's build of the same answer, then builds its own.
constexpr std::chrono::seconds kBuildWait{10};

}  // namespace

ReadMemo::ReadMemo(std::string database_path, std::size_t max_bytes)
    : max_bytes_(max_bytes), generations_(std::move(database_path), 4) {}

ReadMemo::~ReadMemo() = default;

core::Result<std::uint64_t> StoreGenerations::current() {
    std::lock_guard lock(mutex_);
    if (!looker_) {
        Connection::Options options;
        options.path = path_;
        options.read_only = true;
        options.statement_cache_capacity = statement_cache_capacity_;
        auto opened = Connection::open(options);
        if (!opened) return std::unexpected(opened.error());
        looker_ = std::move(*opened);
        seen_version_.reset();
    }
    auto row = looker_->fetch_optional("PRAGMA data_version");
    const std::int64_t* version = row && *row && (*row)->size() > 0 ? (**row)[0].as_int() : nullptr;
    if (version == nullptr) {
        // Opened afresh next time, when the first look counts as a change.
        looker_.reset();
        if (!row) return std::unexpected(row.error());
        return core::fail("no data version");
    }
    if (seen_version_ != *version) {
        seen_version_ = *version;
        ++generation_;
    }
    return generation_;
}

core::Result<std::uint64_t> ReadMemo::generation() { return generations_.current(); }

std::optional<ReadMemo::Kept> ReadMemo::find(const std::string& key, std::uint64_t generation, bool& claimed,
                                             const std::function<bool(const Kept&)>& accept) {
    claimed = false;
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + kBuildWait;
    while (true) {
        auto it = entries_.find(key);
        // An answer of a later generation was read after this caller looked, so it is new enough too.
        if (it != entries_.end() && it->second.generation >= generation && (!accept || accept(it->second.kept))) {
            ++found_;
            return it->second.kept;
        }
        if (!building_.contains(std::pair(key, generation))) {
            building_.emplace(key, generation);
            claimed = true;
            return std::nullopt;
        }
        if (built_cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
}

std::optional<ReadMemo::Kept> ReadMemo::peek(const std::string& key, std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.generation < generation) return std::nullopt;
    return it->second.kept;
}

void ReadMemo::count_found() {
    std::lock_guard lock(mutex_);
    ++found_;
}

void ReadMemo::keep(const std::string& key, std::uint64_t generation, std::string text, std::string tag) {
    const std::size_t size = key.size() + text.size() + tag.size();
    auto shared = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lock(mutex_);
    building_.erase(std::pair(key, generation));
    ++built_;
    built_cv_.notify_all();
    if (size > max_bytes_) return;
    // An answer of a generation that has ended still serves the callers that looked in it (those
    // waiting for this one), unless one of a later generation is kept already.
    if (auto it = entries_.find(key); it != entries_.end() && it->second.generation > generation) return;
    auto drop = [this](auto it) {
        bytes_ -= it->first.size() + it->second.kept.text->size() + it->second.kept.tag.size();
        return entries_.erase(it);
    };
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second.generation < generation || it->first == key ? drop(it) : std::next(it);
    }
    while (bytes_ + size > max_bytes_ && !entries_.empty()) {
        drop(std::min_element(entries_.begin(), entries_.end(),
                              [](const auto& a, const auto& b) { return a.second.order < b.second.order; }));
    }
    bytes_ += size;
    entries_.emplace(key, Entry{generation, next_order_++, Kept{std::move(shared), std::move(tag), generation}});
}

void ReadMemo::release(const std::string& key, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    building_.erase(std::pair(key, generation));
    built_cv_.notify_all();
}

ReadMemo::Stats ReadMemo::stats() const {
    std::lock_guard lock(mutex_);
    return Stats{found_, built_};
}

}  // namespace corvantide::db
