#include "capture/detectors/process_lists.hpp"

#include <array>

namespace corvantide::capture::detectors {

namespace {

constexpr std::array<std::string_view, 11> SHELL_PROCESSES{
    "sh.exe",   "cmd.exe",    "pwsh.exe",    "bash.exe",    "perl.exe",      "ruby.exe",
    "python.exe", "wscript.exe", "cscript.exe", "python3.exe", "powershell.exe"};

constexpr std::array<std::string_view, 27> LOTL_BINARIES{
    "hh.exe",       "cmd.exe",      "csc.exe",      "vbc.exe",      "pwsh.exe",      "wmic.exe",
    "ngen.exe",     "curl.exe",     "mshta.exe",    "cmstp.exe",    "print.exe",     "regasm.exe",
    "ieexec.exe",   "finger.exe",   "wscript.exe",  "cscript.exe",  "regsvcs.exe",   "msiexec.exe",
    "msbuild.exe",  "certutil.exe", "regsvr32.exe", "rundll32.exe", "odbcconf.exe",  "forfiles.exe",
    "bitsadmin.exe", "powershell.exe", "installutil.exe"};

constexpr char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower(std::string_view name, std::string_view entry) noexcept {
    if (name.size() != entry.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (lower(name[i]) != entry[i]) return false;
    }
    return true;
}

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view name) noexcept {
    for (std::string_view entry : list) {
        if (equals_lower(name, entry)) return true;
    }
    return false;
}

}  // namespace

bool is_shell_process(std::string_view process_name) noexcept { return in_list(SHELL_PROCESSES, process_name); }
bool is_lotl_binary(std::string_view process_name) noexcept { return in_list(LOTL_BINARIES, process_name); }

}  // namespace corvantide::capture::detectors
