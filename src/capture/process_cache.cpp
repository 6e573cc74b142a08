/*
 * Keeps a map from pid to process details in step with the process table. The constructor reads
 * the table for the snapshot only; refresh() adds to the map, prunes it and then publishes a new
 * generation. The map and the generation are used without system_mutex, which covers just the
 * snapshot and the time of the last refresh.
 */
#include "capture/process_cache.hpp"

#include <unordered_set>

namespace corvantide::capture {

namespace {

// Generations are drawn from one counter for every cache, so two caches never show the same value.
std::uint64_t next_generation() {
    static std::atomic<std::uint64_t> counter{0};
    // Relaxed order is enough: only the uniqueness of the number counts here, and the release
    // stores into `generation` do the publishing.
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

ProcessCache::ProcessCache(std::shared_ptr<platform::ProcessList> processes, core::SteadyNow clock, core::WallNow wall)
    : state_(std::make_shared<State>()) {
    state_->generation.store(next_generation(), std::memory_order_release);
    state_->processes = std::move(processes);
    state_->clock = clock ? std::move(clock) : core::SteadyNow([] { return std::chrono::steady_clock::now(); });
    state_->wall = wall ? std::move(wall) : core::WallNow([] { return std::chrono::system_clock::now(); });
    // Two readings, so that CPU figures computed from a difference have a first value.
    if (state_->processes) {
        state_->processes->list();
        state_->system = state_->processes->list();
    }
    state_->last_refresh = state_->clock();
}

std::optional<ProcessInfo> ProcessCache::get(std::uint32_t pid) const { return state_->entries.get(pid); }

void ProcessCache::refresh() {
    // Without a process list the reading is empty, so the retain below clears the map.
    std::vector<platform::ProcessDetails> fresh = state_->processes ? state_->processes->list()
                                                                    : std::vector<platform::ProcessDetails>{};
    const auto now = state_->wall();
    std::unordered_set<std::uint32_t> present;
    bool changed = false;
    for (const auto& p : fresh) {
        present.insert(p.pid);
        ProcessInfo info;
        info.name = p.name;
        info.exe_path = p.exe_path;
        info.command_line = p.command_line();
        info.working_dir = p.working_dir;
        info.parent_pid = p.parent_pid;
        info.captured_at = now;
        info.pid = p.pid;
        // With pids 10 and 12 held and a reading of 12 and 15, 15 is added, 12 keeps its first
        // details and `captured_at`, and the retain below drops 10. `|=` runs the insert even when
        // `changed` is already true.
        changed |= state_->entries.insert_if_absent(p.pid, std::move(info));
    }
    changed |= state_->entries.retain(
                   [&](const std::uint32_t& pid, const ProcessInfo&) { return present.contains(pid); }) > 0;
    // Published after the entries, so a reader that sees the new value finds them.
    if (changed) state_->generation.store(next_generation(), std::memory_order_release);
    // Locked only after the table has been read, so snapshot() and last_refresh() do not wait for
    // that reading.
    std::lock_guard lock(state_->system_mutex);
    state_->system = std::move(fresh);
    state_->last_refresh = state_->clock();
}

std::vector<platform::ProcessDetails> ProcessCache::snapshot() const {
    std::lock_guard lock(state_->system_mutex);
    return state_->system;
}

std::chrono::steady_clock::time_point ProcessCache::last_refresh() const {
    std::lock_guard lock(state_->system_mutex);
    return state_->last_refresh;
}

}  // namespace corvantide::capture
