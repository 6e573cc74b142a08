/*
 * Runs the traceroute program as a child process and turns what it printed into tracert-style hop
 * lines. The run method builds the argument list, waits for the child and passes its output to
 * tracert_lines, which cuts it into lines and hands each to rewrite_hop_line; a line that is not a
 * hop yields nothing and drops out. No state changes between calls.
 */
#include "platform/linux/traceroute_command.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/child_process.hpp"
#include "platform/ip_address.hpp"

namespace corvantide::platform::linux_impl {

namespace {

// Ten hops print well under 2 KiB; what passes this is not a trace and is cut.
constexpr std::size_t kMaxOutput = 64U * 1024U;

// The parts are views into `line`, so they last only as long as the text behind it. A carriage
// return counts as a blank.
std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) parts.push_back(line.substr(start, i - start));
    }
    return parts;
}

// Empty input is refused, which is how is_time turns down ".5" and "5.".
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// traceroute prints times as "%.3f": digits, one point, digits.
bool is_time(std::string_view s) {
    const auto dot = s.find('.');
    if (dot == std::string_view::npos) return all_digits(s);
    return all_digits(s.substr(0, dot)) && all_digits(s.substr(dot + 1));
}

std::optional<std::string> rewrite_hop_line(std::string_view line) {
    const auto parts = split_blanks(line);
    // At most three digits keeps the number within an int, so the result of from_chars needs no
    // check.
    if (parts.empty() || parts[0].size() > 3 || !all_digits(parts[0])) return std::nullopt;
    int hop = 0;
    std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), hop);
    if (hop < 1 || hop > 255) return std::nullopt;

    std::optional<std::string_view> address;
    std::vector<std::string> probes;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string_view p = parts[i];
        if (p == "*") {
            probes.emplace_back("*");
        } else if (i + 1 < parts.size() && parts[i + 1] == "ms" && is_time(p)) {
            probes.push_back(fmt::format("{}ms", p));
            // Steps over the "ms" already joined to its number.
            ++i;
        } else if (IpAddress::parse(p)) {
            // A hop answered by several routers names each; tracert shows one address per hop.
            if (!address) address = p;
        }
        // Anything else ("!H" and the other annotations) says nothing the line's reader uses.
    }
    std::string out = fmt::format("{:>3}", hop);
    for (const auto& probe : probes) fmt::format_to(std::back_inserter(out), "  {}", probe);
    if (address) {
        fmt::format_to(std::back_inserter(out), "  {}", *address);
    } else {
        out += "  Request timed out.";
    }
    return out;
}

}  // namespace

std::string tracert_lines(std::string_view output, bool last_line_may_be_cut) {
    if (last_line_may_be_cut) {
        // Keeps everything up to the last line end; without one, nothing is certain to be whole
        // and the result is empty.
        const auto end = output.rfind('\n');
        output = end == std::string_view::npos ? std::string_view{} : output.substr(0, end + 1);
    }
    std::string out;
    while (!output.empty()) {
        const auto end = output.find('\n');
        // With no line end left, `end` is npos and substr takes the rest, so an unterminated last
        // line is still rewritten.
        const std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        if (auto hop = rewrite_hop_line(line)) {
            out += *hop;
            out += '\n';
        }
    }
    return out;
}

core::Result<TraceOutput> TracerouteCommand::run(const TraceRequest& request) const {
    // "-w" takes seconds; a fraction is allowed.
    const auto wait_ms = request.probe_wait.count() < 0 ? 0 : request.probe_wait.count();
    // Whole seconds are written bare: 4000 gives "4", 1500 gives "1.500".
    std::string wait = wait_ms % 1000 == 0 ? fmt::format("{}", wait_ms / 1000)
                                           : fmt::format("{:.3f}", wait_ms / 1000.0);
    // The "--" keeps a target that begins with "-" from being read as an option.
    const std::vector<std::string> argv = {
        program_, "-n", "-m", std::to_string(request.max_hops), "-w", wait, "-q", "3", "--", request.target};
    ChildOptions options;
    options.timeout = request.deadline;
    options.max_output = kMaxOutput;
    options.stop = request.stop;
    auto child = run_child(argv, options);
    if (!child) return std::unexpected(child.error());
    // Each of these endings can leave half a line behind, but only the timeout is reported to the
    // caller.
    const bool cut = child->timed_out || child->stopped || child->truncated;
    return TraceOutput{tracert_lines(child->output, cut), child->timed_out};
}

}  // namespace corvantide::platform::linux_impl
