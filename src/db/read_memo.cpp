#include "db/read_memo.hpp"

#include <algorithm>

namespace corvantide::db {

namespace {

// Connections are reopened every half hour or after idling; past this many remembered, the memo
// forgets them all, which only makes each count the generation up once more.
constexpr std::size_t kMaxRememberedConnections = 256;

}  // namespace

core::Result<std::optional<std::uint64_t>> ReadMemo::generation(Connection& c) {
    if (!c.read_only()) return std::optional<std::uint64_t>();
    auto row = c.fetch_optional("PRAGMA data_version");
    if (!row) return std::unexpected(row.error());
    const std::int64_t* version = *row && (*row)->size() > 0 ? (**row)[0].as_int() : nullptr;
    if (version == nullptr) return core::fail("no data version");
    std::lock_guard lock(mutex_);
    if (seen_versions_.size() >= kMaxRememberedConnections) seen_versions_.clear();
    auto [it, fresh] = seen_versions_.try_emplace(ConnectionId(&c, c.opened_at()), *version);
    if (fresh || it->second != *version) {
        it->second = *version;
        ++generation_;
    }
    return std::optional<std::uint64_t>(generation_);
}

std::optional<ReadMemo::Kept> ReadMemo::find(std::string_view key, std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.generation != generation) return std::nullopt;
    ++found_;
    return it->second.kept;
}

void ReadMemo::keep(std::string key, std::uint64_t generation, std::string text, std::string tag) {
    const std::size_t size = key.size() + text.size() + tag.size();
    auto shared = std::make_shared<const std::string>(std::move(text));
    if (size > max_bytes_) return;
    std::lock_guard lock(mutex_);
    // A reader that looked before another one counted the generation up: its answer is already old.
    if (generation < generation_) return;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const bool old = it->second.generation < generation || it->first == key;
        if (!old) {
            ++it;
            continue;
        }
        bytes_ -= it->first.size() + it->second.kept.text->size() + it->second.kept.tag.size();
        it = entries_.erase(it);
    }
    while (bytes_ + size > max_bytes_ && !entries_.empty()) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
        bytes_ -= oldest->first.size() + oldest->second.kept.text->size() + oldest->second.kept.tag.size();
        entries_.erase(oldest);
    }
    bytes_ += size;
    entries_.emplace(std::move(key), Entry{generation, next_order_++, Kept{std::move(shared), std::move(tag)}});
}

ReadMemo::Stats ReadMemo::stats() const {
    std::lock_guard lock(mutex_);
    return Stats{found_, built_};
}

void ReadMemo::count_built() {
    std::lock_guard lock(mutex_);
    ++built_;
}

}  // namespace corvantide::db
