/*
 * Answers single questions about a process, each call reading the matching file or link under the
 * proc root afresh. `stat` and `resident_bytes` read into a stack buffer and parse views of it,
 * `exe` and `cwd` resolve links, and `cmdline` hands back the file's content unparsed. A pid from
 * `pids` may have ended, or belong to a new process, by the next call, so callers must expect none
 * and can compare `start_ticks` to tell two holders of a pid apart.
 */
#include "platform/linux/proc_process_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/files.hpp"
#include "platform/linux/proc_files.hpp"

namespace corvantide::platform::linux_impl {

namespace {

// Takes the text only if all of it is one decimal number that fits T: "42" reads, while "", "42x"
// and, for an unsigned T, "-1" give none.
template <class T>
std::optional<T> number(std::string_view text) {
    T v{};
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// Reads a short file (a status line) into `buf` without allocating; none when it does not open.
std::optional<std::string_view> read_small(const std::string& path, char* buf, std::size_t size) {
    const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    const ssize_t used = core::read_full(fd.get(), buf, size);
    if (used < 0) return std::nullopt;
    // The view points into the caller's `buf` and lasts only as long as that buffer keeps its
    // content.
    return std::string_view(buf, static_cast<std::size_t>(used));
}

std::optional<std::string> link_target(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink does not report a cut target, so only a result shorter than the buffer is known
        // to be whole. Otherwise the buffer doubles from 256 bytes, and a target that still fills
        // 1 MiB gives none.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            break;
        }
        // Truncated: paths may be as long as the file system allows.
        if (buf.size() >= (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
    return buf;
}

}  // namespace

std::optional<ProcessStat> parse_proc_stat(std::string_view line) {
    // The name sits in parentheses and may itself hold blanks and parentheses: it ends at the last ')'.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    // Drops the blank before the parenthesis: in "12 (sh) S 1" `open` is 3, so the first 2
    // characters are the pid. A line that starts with the parenthesis leaves an empty text, which
    // `number` refuses.
    auto pid = number<std::uint32_t>(line.substr(0, open == 0 ? 0 : open - 1));
    if (!pid) return std::nullopt;
    ProcessStat s;
    s.pid = *pid;
    s.comm = std::string(line.substr(open + 1, close - open - 1));
    // Fields from 3 (state) on, blank-separated.
    std::string_view rest = line.substr(close + 1);
    // The name was field 2; the counter goes up before the switch, so the first token here is
    // field 3. Nothing after field 22 is read.
    std::size_t field = 2;
    std::uint64_t utime = 0, stime = 0;
    bool have_ppid = false, have_start = false;
    while (!rest.empty() && field < 22) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
        if (rest.empty()) break;
        auto end = rest.find_first_of(" \n");
        const std::string_view token = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        ++field;
        switch (field) {
            case 4:
                if (auto v = number<std::uint32_t>(token)) {
                    have_ppid = true;
                    // A parent of 0 means there is none: `parent_pid` stays as it was, yet the
                    // field counts as read.
                    if (*v != 0) s.parent_pid = *v;
                }
                break;
            case 14: utime = number<std::uint64_t>(token).value_or(0); break;
            case 15: stime = number<std::uint64_t>(token).value_or(0); break;
            case 22:
                if (auto v = number<std::uint64_t>(token)) {
                    have_start = true;
                    s.start_ticks = *v;
                }
                break;
            default: break;
        }
    }
    // A line cut off before field 22 is refused, as is one whose parent or start field is not a
    // number; an unreadable CPU time only counts as 0.
    if (!have_ppid || !have_start) return std::nullopt;
    s.cpu_ticks = utime + stime;
    return s;
}

// sysconf gives -1 on failure, which would turn into a huge unsigned value; both numbers are
// therefore kept at 1 or more, so callers can divide by the tick rate.
ProcProcessTable::ProcProcessTable(std::filesystem::path proc_root)
    : root_(proc_root.string()),
      page_size_(static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_PAGESIZE)))),
      ticks_per_second_(static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_CLK_TCK)))) {}

std::string ProcProcessTable::path_of(std::uint32_t pid, const char* file) const {
    return fmt::format("{}/{}/{}", root_, pid, file);
}

std::vector<std::uint32_t> ProcProcessTable::pids() {
    std::vector<std::uint32_t> out;
    for (const auto& name : list_directory(root_)) {
        // Entries that are not numbers, such as "self" or "net", are passed over. The pids keep
        // the directory's order.
        if (auto pid = number<std::uint32_t>(name)) out.push_back(*pid);
    }
    return out;
}

std::optional<ProcessStat> ProcProcessTable::stat(std::uint32_t pid) {
    // A status line is well under 1 KiB, even with a 64-byte name full of parentheses.
    char buf[2048];
    auto line = read_small(path_of(pid, "stat"), buf, sizeof buf);
    if (!line) return std::nullopt;
    auto s = parse_proc_stat(*line);
    // A line that names another pid than the one asked for is not passed off as its answer.
    if (s && s->pid != pid) return std::nullopt;
    return s;
}

std::optional<std::string> ProcProcessTable::cmdline(std::uint32_t pid) {
    // The arguments are still separated by NULs; splitting them is left to the caller.
    return core::read_whole_file(path_of(pid, "cmdline"));
}

std::optional<std::string> ProcProcessTable::exe(std::uint32_t pid) {
    auto target = link_target(path_of(pid, "exe"));
    // The kernel marks a replaced or removed executable; the path is still the useful part.
    constexpr std::string_view kDeleted = " (deleted)";
    // "/usr/bin/foo (deleted)" becomes "/usr/bin/foo". Kernel threads have no executable and give
    // none.
    if (target && target->ends_with(kDeleted)) target->resize(target->size() - kDeleted.size());
    return target;
}

std::optional<std::string> ProcProcessTable::cwd(std::uint32_t pid) { return link_target(path_of(pid, "cwd")); }

std::optional<std::uint64_t> ProcProcessTable::resident_bytes(std::uint32_t pid) {
    char buf[256];
    auto text = read_small(path_of(pid, "statm"), buf, sizeof buf);
    if (!text) return std::nullopt;
    // "size resident shared text lib data dt", in pages.
    const auto first = text->find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view rest = text->substr(first + 1);
    // Cuts the second number out: "2500 700 300" leaves "700", which with pages of 4096 bytes
    // makes 2867200 bytes.
    rest = rest.substr(0, rest.find_first_of(" \n"));
    auto pages = number<std::uint64_t>(rest);
    if (!pages) return std::nullopt;
    return *pages * page_size_;
}

// Comes from the system and not from `root_`, so under another proc root this pid may have no
// entry.
std::uint32_t ProcProcessTable::self_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace corvantide::platform::linux_impl
