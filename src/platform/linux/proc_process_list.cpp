/*
 * Reads process details from the text files under a proc root and turns CPU tick counters into
 * percentages. Under the mutex, `list` and `get` take the machine's tick total first and pass it
 * to `read_process`, which parses one process and compares its ticks with the sample kept from
 * that pid's last reading. A percentage therefore needs two readings, by either method, and covers
 * the time between them.
 */
#include "platform/linux/proc_process_list.hpp"

#include "core/files.hpp"
#include "platform/linux/proc_files.hpp"
#include "platform/process_name.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <sstream>
#include <thread>
#include <unordered_set>

namespace corvantide::platform::linux_impl {

namespace {

std::optional<std::string> slurp(const std::filesystem::path& path) { return core::read_whole_file(path); }

std::optional<std::string> link_target(const std::filesystem::path& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // readlink cuts a long target without an error, so a result that fills the buffer may be
    // incomplete and counts as none.
    if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return std::nullopt;
    std::string target(buf, static_cast<std::size_t>(n));
    // The kernel marks a replaced or removed executable; the path is still the useful part.
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    return target;
}

// The whole name must be one number that fits 32 bits: "12" reads as 12, while "12a" and "self"
// give none.
std::optional<std::uint32_t> pid_of(std::string_view name) {
    std::uint32_t pid = 0;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || ptr != name.data() + name.size() || name.empty()) return std::nullopt;
    return pid;
}

std::string user_name(unsigned uid) {
    passwd pw{};
    passwd* result = nullptr;
    char buf[1024];
    // The name points into `buf`, so it is copied into the returned string here. A uid with no
    // entry, or with an entry too long for `buf`, is shown as its number.
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &result) == 0 && result != nullptr) return pw.pw_name;
    return std::to_string(uid);
}

}  // namespace

ProcProcessList::ProcProcessList(std::filesystem::path proc_root)
    : root_(std::move(proc_root)),
      page_size_(::sysconf(_SC_PAGESIZE)),
      ticks_per_second_(::sysconf(_SC_CLK_TCK)),
      processors_(std::max(1u, std::thread::hardware_concurrency())) {
    if (auto stat = slurp(root_ / "stat")) {
        // The leading newline ties the match to the start of a line, and 7 is the length of the
        // text searched for. If the line is missing, `boot_time_` stays 0 and `read_process` sets
        // no start time.
        const auto at = stat->find("\nbtime ");
        if (at != std::string::npos) std::from_chars(stat->data() + at + 7, stat->data() + stat->size(), boot_time_);
    }
}

std::uint64_t ProcProcessList::total_cpu_ticks() const {
    // First line of /proc/stat: "cpu  user nice system idle iowait irq softirq steal ..."
    auto stat = slurp(root_ / "stat");
    if (!stat || !stat->starts_with("cpu ")) return 0;
    std::istringstream line(stat->substr(4, stat->find('\n') - 4));
    std::uint64_t total = 0, v = 0;
    // Stops after steal: the guest times that follow are already part of user and nice and would
    // count twice.
    for (int i = 0; i < 8 && (line >> v); ++i) total += v;
    return total;
}

std::optional<ProcessDetails> ProcProcessList::read_process(std::uint32_t pid, std::uint64_t total_ticks) {
    const auto dir = root_ / std::to_string(pid);
    auto stat = slurp(dir / "stat");
    if (!stat) return std::nullopt;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so cut at the last ')'.
    const auto open = stat->find('(');
    const auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;

    ProcessDetails p;
    p.pid = pid;
    const std::string comm = stat->substr(open + 1, close - open - 1);
    std::istringstream rest(stat->substr(close + 1));
    std::vector<std::string> f{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
    // f[0] is field 3 (state); field N is f[N - 3].
    auto field = [&](std::size_t n) -> std::uint64_t {
        std::uint64_t v = 0;
        // A missing field reads as 0. Field 22, for example, is f[19] and needs at least 20
        // entries.
        if (n - 3 < f.size()) std::from_chars(f[n - 3].data(), f[n - 3].data() + f[n - 3].size(), v);
        return v;
    };
    if (f.size() > 1) p.parent_pid = static_cast<std::uint32_t>(field(4));
    const std::uint64_t process_ticks = field(14) + field(15);
    // Field 22 counts ticks from boot to the start of the process: at 100 ticks a second, 12345
    // ticks add 123 whole seconds to the boot time.
    if (ticks_per_second_ > 0 && boot_time_ > 0)
        p.start_time = boot_time_ +
                       static_cast<std::int64_t>(field(22) / static_cast<std::uint64_t>(ticks_per_second_));

    // The path must be set before the name, which is worked out from both `comm` and the path.
    if (auto exe = link_target(dir / "exe")) p.exe_path = *exe;
    p.name = process_name(comm, p.exe_path);

    if (auto cmdline = slurp(dir / "cmdline")) {
        std::string_view rest_args(*cmdline);
        // Programs that rewrite their title pad it with NULs; those are not arguments.
        while (!rest_args.empty() && rest_args.back() == '\0') rest_args.remove_suffix(1);
        // "ls\0-l" gives "ls", then "-l", which has no NUL after it and ends the loop. Two NULs in
        // a row give an empty argument between them.
        while (!rest_args.empty()) {
            const auto nul = rest_args.find('\0');
            p.arguments.emplace_back(rest_args.substr(0, nul));
            if (nul == std::string_view::npos) break;
            rest_args.remove_prefix(nul + 1);
        }
    }
    p.working_dir = link_target(dir / "cwd");

    if (auto statm = slurp(dir / "statm")) {
        std::istringstream in(*statm);
        std::uint64_t size = 0, resident = 0;
        // The second number is resident pages: 500 pages of 4096 bytes make 2048000 bytes.
        if (in >> size >> resident) p.memory_bytes = resident * static_cast<std::uint64_t>(page_size_);
    }
    if (auto status = slurp(dir / "status")) {
        const auto at = status->find("\nUid:");
        if (at != std::string::npos) {
            // The first number after the label is the real uid; 32 characters are ample for it.
            std::istringstream in(status->substr(at + 5, 32));
            unsigned uid = 0;
            if (in >> uid) {
                auto it = users_.find(uid);
                if (it == users_.end()) it = users_.emplace(uid, user_name(uid)).first;
                p.user = it->second;
            }
        }
    }

    const auto prev = previous_.find(pid);
    // No percentage is set on a pid's first reading, when the total has not moved (the division
    // would be by zero), or when the process's ticks fell, as they can when a new process has
    // taken over the pid.
    if (prev != previous_.end() && total_ticks > prev->second.total_ticks &&
        process_ticks >= prev->second.process_ticks) {
        // The total counts every processor; a process using one processor fully shows 100.
        const double wall = static_cast<double>(total_ticks - prev->second.total_ticks) / processors_;
        // With 4 processors and a total risen by 400, `wall` is 100; a process that gained 50
        // ticks shows 50, and one that gained 200 on two processors shows 200.
        p.cpu_percent = static_cast<float>(100.0 * static_cast<double>(process_ticks - prev->second.process_ticks) /
                                           wall);
    }
    previous_[pid] = {process_ticks, total_ticks};
    return p;
}

std::vector<ProcessDetails> ProcProcessList::list() {
    std::lock_guard lock(mutex_);
    // One total serves the whole pass, so `/proc/stat` is not read again for each process.
    const std::uint64_t total = total_cpu_ticks();
    std::vector<ProcessDetails> out;
    std::unordered_set<std::uint32_t> seen;
    for (const auto& name : list_directory(root_)) {
        const auto pid = pid_of(name);
        if (!pid) continue;
        // A process that ended after the directory was listed gives none and is passed over.
        if (auto p = read_process(*pid, total)) {
            seen.insert(*pid);
            out.push_back(std::move(*p));
        }
    }
    // Samples of ended processes go, which keeps the map no larger than the process table.
    std::erase_if(previous_, [&](const auto& kv) { return !seen.contains(kv.first); });
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
}

std::optional<ProcessDetails> ProcProcessList::get(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    // This replaces the pid's sample too, so the next `list` measures that process from here.
    return read_process(pid, total_cpu_ticks());
}

}  // namespace corvantide::platform::linux_impl
