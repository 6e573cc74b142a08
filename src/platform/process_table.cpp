#include "platform/process_table.hpp"

#include "core/text_case.hpp"
#include "platform/process_name.hpp"

namespace corvantide::platform {

std::string join_arguments(std::string_view raw) {
    while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
    std::string out(raw);
    for (char& c : out) {
        if (c == '\0') c = ' ';
    }
    return out;
}

std::optional<ProcessText> read_process_text(ProcessTable& table, const ProcessStat& stat, bool with_working_dir) {
    ProcessText text;
    const auto exe = table.exe(stat.pid);
    if (exe) text.exe_path = core::utf8_lossy(*exe);
    auto raw_arguments = table.cmdline(stat.pid);
    if (with_working_dir) {
        if (auto cwd = table.cwd(stat.pid)) text.working_dir = core::utf8_lossy(*cwd);
    }
    // Read again after the details: a process that ended or made way for another one since its
    // status line was read must not lend its pid's new owner its details, nor the other way round.
    auto again = table.stat(stat.pid);
    if (!again || again->start_ticks != stat.start_ticks) return std::nullopt;
    if (raw_arguments) text.command_line = core::utf8_lossy(join_arguments(*raw_arguments));
    text.name = process_name(again->comm, exe ? std::string_view(*exe) : std::string_view());
    return text;
}

}  // namespace corvantide::platform
