/*
 * Looks a process name up in one constant table whose entries carry a shell flag, a tool flag or
 * both. The table is grouped by name length, so a lookup compares the name only with entries of
 * its own length, and compile-time checks guard that grouping. Each thread also remembers its last
 * lookup, hit or miss. The public functions turn the entry found into flags and a table index.
 */
#include "capture/detectors/process_lists.hpp"

#include <array>
#include <cstddef>
#include <cstring>

#include "core/program_name.hpp"

namespace corvantide::capture::detectors {

namespace {

struct ListedName {
    std::string_view name;
    bool shell;
    bool tool;
};

// The shells ("sh.exe" ... "powershell.exe") and the system tools ("hh.exe" ... "installutil.exe"),
// each distinct name once, grouped by length.
constexpr std::array<ListedName, 33> kListedNames{{
    {"hh.exe", false, true},        {"sh.exe", true, false},        {"cmd.exe", true, true},
    {"csc.exe", false, true},       {"vbc.exe", false, true},       {"pwsh.exe", true, true},
    {"bash.exe", true, false},      {"perl.exe", true, false},      {"ruby.exe", true, false},
    {"wmic.exe", false, true},      {"ngen.exe", false, true},      {"curl.exe", false, true},
    {"mshta.exe", false, true},     {"cmstp.exe", false, true},     {"print.exe", false, true},
    {"python.exe", true, false},    {"regasm.exe", false, true},    {"ieexec.exe", false, true},
    {"finger.exe", false, true},    {"wscript.exe", true, true},    {"cscript.exe", true, true},
    {"python3.exe", true, false},   {"regsvcs.exe", false, true},   {"msiexec.exe", false, true},
    {"msbuild.exe", false, true},   {"certutil.exe", false, true},  {"regsvr32.exe", false, true},
    {"rundll32.exe", false, true},  {"odbcconf.exe", false, true},  {"forfiles.exe", false, true},
    {"bitsadmin.exe", false, true}, {"powershell.exe", true, true}, {"installutil.exe", false, true},
}};

// Lengths include ".exe": "hh.exe" has 6 characters and "installutil.exe" 15. kMaxLength also
// sizes the range table and the text buffer in find_listed, so a longer entry needs it raised.
constexpr std::size_t kMinLength = 6;
constexpr std::size_t kMaxLength = 15;

struct LengthRange {
    std::uint8_t begin = 0;
    std::uint8_t end = 0;
};

// Builds one half-open range of table positions for each length. The two names of length 6 sit at
// 0 and 1 and give [0, 2); the three of length 7 give [2, 5). This works only while equal lengths
// are adjacent, as a range would otherwise take in entries of another length.
constexpr std::array<LengthRange, kMaxLength + 1> length_ranges() {
    std::array<LengthRange, kMaxLength + 1> ranges{};
    for (std::size_t i = 0; i < kListedNames.size(); ++i) {
        auto& r = ranges[kListedNames[i].name.size()];
        // An empty range means this is the first entry of its length; later ones only move the
        // end.
        if (r.begin == r.end) r.begin = static_cast<std::uint8_t>(i);
        r.end = static_cast<std::uint8_t>(i + 1);
    }
    return ranges;
}
constexpr std::array<LengthRange, kMaxLength + 1> kByLength = length_ranges();

constexpr bool grouped_and_exe() {
    for (std::size_t i = 0; i < kListedNames.size(); ++i) {
        const auto name = kListedNames[i].name;
        if (name.size() < kMinLength || name.size() > kMaxLength || !name.ends_with(".exe")) return false;
        if (i > 0 && kListedNames[i - 1].name.size() > name.size()) return false;
    }
    return true;
}
static_assert(grouped_and_exe());

// Names in both lists are counted in each total, so 11 + 27 - 5 gives the 33 entries. A change to
// the table must change these numbers as well.
constexpr bool list_sizes_hold() {
    std::size_t shells = 0, tools = 0, both = 0;
    for (const auto& n : kListedNames) {
        shells += n.shell ? 1 : 0;
        tools += n.tool ? 1 : 0;
        both += n.shell && n.tool ? 1 : 0;
    }
    return shells == 11 && tools == 27 && both == 5;
}
static_assert(list_sizes_hold());

// A name whose length, ".exe" left out, no entry has is in neither list: most names leave after
// that test.
const ListedName* find_listed(std::string_view name) noexcept {
    // "bash" and "bash.exe" both give 8, so either spelling reaches the same range.
    const std::size_t n = core::without_exe_suffix(name).size() + 4;  // as the lists write it
    if (n < kMinLength || n > kMaxLength) return nullptr;
    const LengthRange range = kByLength[n];
    if (range.begin == range.end) return nullptr;
    // Consecutive packets mostly belong to one process: its name's answer is kept, as written.
    struct LastName {
        char text[kMaxLength];
        std::size_t size;
        const ListedName* listed;
    };
    thread_local LastName last{};
    // The length test above limits the name to 15 characters, so it fits the buffer, and to at
    // least 2, so the zeroed initial entry of size 0 cannot match. The comparison is exact:
    // another spelling of the same name takes the full search and replaces the entry.
    if (last.size == name.size() && std::memcmp(last.text, name.data(), name.size()) == 0) return last.listed;
    const ListedName* listed = nullptr;
    for (std::size_t i = range.begin; i < range.end && listed == nullptr; ++i) {
        if (core::same_program_name(name, kListedNames[i].name)) listed = &kListedNames[i];
    }
    std::memcpy(last.text, name.data(), name.size());
    last.size = name.size();
    last.listed = listed;
    return listed;
}

}  // namespace

ProcessListMatch match_process_lists(std::string_view process_name) noexcept {
    const ListedName* listed = find_listed(process_name);
    // The default result has index 0, which is also the place of "hh.exe", so the index means
    // something only when one of the flags is set.
    if (listed == nullptr) return {};
    return ProcessListMatch{listed->shell, listed->tool, static_cast<std::uint8_t>(listed - kListedNames.data())};
}

bool is_shell_process(std::string_view process_name) noexcept { return match_process_lists(process_name).shell; }
bool is_lotl_binary(std::string_view process_name) noexcept { return match_process_lists(process_name).tool; }

}  // namespace corvantide::capture::detectors
