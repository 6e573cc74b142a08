/*
 * Turns the process table into a list of records and tests such a record for suspicious traits.
 * refresh() walks the pids, reuses the cached entry of a process it already knows, reads the texts
 * of a new one, and then sweeps out the entries this pass did not touch. The cache and the pass
 * counter change without a lock, so calls must not overlap. analyze_process() uses none of that
 * state: it lower-cases the record's texts and searches them for fixed patterns.
 */
#include "process_monitor/command_snapshot.hpp"

#include <algorithm>
#include <array>

#include "core/log.hpp"
#include "core/program_name.hpp"
#include "core/text_case.hpp"

namespace corvantide::process_monitor {

namespace {

constexpr std::string_view kTarget = "corvantide_agent::process_monitor";

constexpr std::array<std::string_view, 14> kLotlTools{
    "powershell.exe", "pwsh.exe",     "cmd.exe",      "wscript.exe", "cscript.exe", "mshta.exe",   "certutil.exe",
    "bitsadmin.exe",  "regsvr32.exe", "rundll32.exe", "wmic.exe",    "cmstp.exe",   "msiexec.exe", "forfiles.exe",
};
// The blank after "-e" keeps longer options such as "-exec" from matching; it relies on the
// arguments being joined by blanks.
constexpr std::array<std::string_view, 6> kBase64{"-enc", "-encoding", "frombase64", "tobase64", "-e ", "base64"};
constexpr std::array<std::string_view, 5> kDownload{"invoke-webrequest", "curl", "wget", "downloadstring",
                                                    "downloadfile"};
constexpr std::array<std::string_view, 3> kNetwork{"new-object net.sockets", "tcpclient", "socket"};
// Separators on both sides make a pattern match a whole folder name: "/tmp/x" becomes "\tmp\x" and
// matches, "/var/tmpfiles/x" does not.
constexpr std::array<std::string_view, 6> kFolders{"\\temp\\",        "\\tmp\\",    "\\appdata\\",
                                                   "\\programdata\\", "\\public\\", "\\downloads\\"};

constexpr std::string_view kLotl = "LOTL (Living Off The Land)";
constexpr std::string_view kBase64Flag = "Encodage Base64 détecté";
constexpr std::string_view kDownloadFlag = "Téléchargement depuis le web";
constexpr std::string_view kNetworkFlag = "Pattern réseau suspect";
constexpr std::string_view kObfuscationFlag = "Possible obfuscation";
constexpr std::string_view kFolderFlag = "Exécution depuis répertoire suspect";

// Plain case-sensitive substring search, so the text must be lower-cased first and the needles
// written in lower case.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// Tool names are written the way another system names its programs: a program here carries no
// ".exe", so the name is read as if it ended in one, with or without it.
std::string tool_name_form(std::string_view name) {
    std::string lower = core::unicode_lower(core::without_exe_suffix(name));
    lower += ".exe";
    return lower;
}

// Folder patterns use the other separator; "/" reads as "\".
std::string folder_form(std::string_view path) {
    std::string lower = core::unicode_lower(path);
    std::replace(lower.begin(), lower.end(), '/', '\\');
    return lower;
}

}  // namespace

CommandSnapshot::CommandSnapshot(std::shared_ptr<platform::ProcessTable> table) : table_(std::move(table)) {}

std::vector<ProcessInfo> CommandSnapshot::refresh() {
    // Counting starts at 1, so the 0 of a fresh Entry does not pass for a current mark.
    const std::uint64_t pass = ++passes_;
    const auto now = std::chrono::system_clock::now();
    std::vector<ProcessInfo> out;
    const std::vector<std::uint32_t> pids = table_->pids();
    out.reserve(pids.size());
    for (const std::uint32_t pid : pids) {
        auto stat = table_->stat(pid);
        if (!stat) continue;  // ended since the listing
        auto it = entries_.find(pid);
        // comm is compared too because on Linux a process that execs another program keeps its pid
        // and start time; it is then read again and gets a new first_seen.
        if (it == entries_.end() || it->second.start_ticks != stat->start_ticks || it->second.comm != stat->comm) {
            auto text = platform::read_process_text(*table_, *stat, true);
            if (!text) continue;  // ended, or its pid went to another process, while being read
            // Filled completely before it enters the map, so a failed read above leaves at most
            // the former entry, which the sweep below removes.
            Entry entry;
            entry.start_ticks = stat->start_ticks;
            entry.comm = stat->comm;
            entry.info.pid = pid;
            entry.info.parent_pid = stat->parent_pid;
            entry.info.name = std::move(text->name);
            entry.info.exe_path = std::move(text->exe_path);
            entry.info.command_line = std::move(text->command_line);
            entry.info.working_dir = std::move(text->working_dir);
            entry.info.first_seen = now;
            it = entries_.insert_or_assign(pid, std::move(entry)).first;
        }
        // Known and newly read processes are both marked; without the mark a running process would
        // be erased below and read again on the next pass.
        it->second.seen_in_pass = pass;
        out.push_back(it->second.info);
    }
    // Processes that ended are dropped: a later process with the same pid is a new one anyway, and
    // the cache would otherwise keep every command line ever seen.
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.seen_in_pass != pass; });
    last_refresh_ = std::chrono::steady_clock::now();
    CVT_INFO(kTarget, "📊 {} processus capturés", out.size());
    return out;
}

std::vector<std::string_view> analyze_process(const ProcessInfo& process) {
    std::vector<std::string_view> flags;
    if (contains_any(tool_name_form(process.name), kLotlTools)) flags.push_back(kLotl);
    const std::string command = core::unicode_lower(process.command_line);
    if (contains_any(command, kBase64)) flags.push_back(kBase64Flag);
    if (contains_any(command, kDownload)) flags.push_back(kDownloadFlag);
    if (contains_any(command, kNetwork)) flags.push_back(kNetworkFlag);
    // Takes four carets or a single backtick: "c^u^r^l" has three and stays unflagged, "p^o^w^e^r"
    // has four and is flagged.
    if (std::count(command.begin(), command.end(), '^') > 3 || command.find('`') != std::string::npos) {
        flags.push_back(kObfuscationFlag);
    }
    if (contains_any(folder_form(process.exe_path), kFolders)) flags.push_back(kFolderFlag);
    return flags;
}

}  // namespace corvantide::process_monitor
