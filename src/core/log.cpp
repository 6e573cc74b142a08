/*
 * Filters log events by level and target and writes them as escaped lines to standard output.
 * init_logging reads the environment, has build_filter turn the directives into a filter, and
 * publishes the colour choice, the filter and the limit in that order. From then on enabled
 * compares an event with the limit first and with the filter second, and write formats and prints
 * without asking either. Until installation the limit is Off, so enabled refuses everything.
 */
#include "core/log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <system_error>

#include <unistd.h>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/time_text.hpp"

namespace corvantide::core::log {

namespace {

constexpr std::string_view kBadLevelReason =
    "expected one of off, error, warn, info, debug, trace (any letter case) or a number from 0 to 5";

// An event passes when its rank is not above the limit's, so Off has to rank lowest and more
// detailed levels higher.
constexpr std::uint8_t rank(Level level) noexcept { return static_cast<std::uint8_t>(level); }

std::optional<Level> parse_level(std::string_view text) {
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
        // Relies on Level being numbered in the order of the words below, so that `3` and `info`
        // mean the same.
        return static_cast<Level>(text[0] - '0');
    }
    // These words must stay in lower case, because the comparison folds only the input: `Warn` is
    // lowered letter by letter to meet `warn`.
    static constexpr std::pair<std::string_view, Level> words[] = {
        {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (const auto& [word, level] : words) {
        if (text.size() == word.size() && std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
            })) {
            return level;
        }
    }
    return std::nullopt;
}

// Module paths are ASCII words joined by "::"; anything else in a target is most likely a typo that
// would otherwise silently match nothing.
bool is_target_char(unsigned char c) {
    // Bytes from 0x80 up pass, so each byte of a non-ASCII character is accepted.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.' || c == '/' || c >= 0x80;
}

Status check_target(std::string_view target) {
    for (char c : target) {
        if (!is_target_char(static_cast<unsigned char>(c))) {
            // The refused character is below 0x80, so printing it alone cannot split a multi-byte
            // character.
            return fail(fmt::format("invalid character `{}` in target `{}`", c, target));
        }
    }
    return {};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Keeps a record on one line and stops control codes in outside text from reaching the terminal:
// an escape byte 0x1B comes out as the four characters \x1b.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if ((c >= 0x20 && c < 0x7F) || c == '\t') {
            out.push_back(static_cast<char>(c));
            ++p;
        } else if (c == '\n') {
            out += "\\n";
            ++p;
        } else if (c == '\r') {
            out += "\\r";
            ++p;
        } else if (c < 0x80) {  // other C0 controls and DEL
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
            ++p;
        } else {
            const std::size_t n = utf8_sequence_length(
                std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
            if (n == 0) {  // a byte that is not UTF-8: keep its value visible, keep the line UTF-8
                out += "\\x";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
                // Skips one byte only, so that a valid character right after the bad byte is still
                // recognised.
                ++p;
            } else if (c == 0xC2 && p[1] < 0xA0) {  // C1 controls, U+0080..U+009F
                out += "\\u{";
                out.push_back(hex[p[1] >> 4]);
                out.push_back(hex[p[1] & 0xF]);
                out.push_back('}');
                p += n;
            } else {
                out.append(reinterpret_cast<const char*>(p), n);
                p += n;
            }
        }
    }
}

struct LevelStyle {
    std::string_view text;
    std::string_view colour;
};

// Names are padded to five characters so that the text after them lines up.
LevelStyle style(Level level) {
    switch (level) {
        case Level::Trace: return {"TRACE", "\x1b[35m"};
        case Level::Debug: return {"DEBUG", "\x1b[34m"};
        case Level::Info: return {" INFO", "\x1b[32m"};
        case Level::Warn: return {" WARN", "\x1b[33m"};
        case Level::Error:
        case Level::Off: break;
    }
    return {"ERROR", "\x1b[31m"};
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// The installed subscriber. The filter is published before the limit and never freed, so a reader
// that passes the limit check finds it in place.
std::atomic<std::uint8_t> g_limit{rank(Level::Off)};
std::atomic<const Filter*> g_filter{nullptr};
std::atomic<bool> g_colour{true};
std::atomic<bool> g_installed{false};
std::mutex g_output_lock;

std::optional<std::chrono::system_clock::time_point> read_clock() noexcept {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
    return std::chrono::system_clock::time_point{std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec})};
}

void write_line(std::string_view line) noexcept {
    int error = 0;
    {
        // One line may take several write calls, so the lock is held for the whole line to keep
        // threads from mixing theirs.
        std::lock_guard lock(g_output_lock);
        error = write_all(STDOUT_FILENO, line);
    }
    // Reported after the lock is released, so a slow standard error does not hold up other
    // threads' lines.
    if (error != 0) {
        try {
            std::string notice = fmt::format("failed to write a log line to standard output: {}\n",
                                             std::generic_category().message(error));
            (void)write_all(STDERR_FILENO, notice);
        } catch (...) {
            // Out of memory while reporting a lost log line: nothing more can be done.
        }
    }
}

}  // namespace

// Accepts three forms: `debug` sets a level for all targets, `net` lets everything through for
// that target, and `net=warn` sets a level for it.
Result<Directive> parse_directive(std::string_view text) {
    if (text.empty()) return fail("empty directive");
    if (text.find_first_of("[]{}") != std::string_view::npos) {
        return fail("span and field conditions are not supported");
    }
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        // The level reading is tried first, so a target that is itself called `info` has to be
        // written with a level, as in `info=trace`.
        if (auto level = parse_level(text)) return Directive{std::nullopt, *level};
        if (auto ok = check_target(text); !ok) return std::unexpected(ok.error());
        return Directive{std::string(text), Level::Trace};
    }
    const std::string_view target = text.substr(0, eq);
    // Everything after the first `=` is the level, so `a=b=warn` fails on the level `b=warn`, and
    // `a=` fails on an empty one.
    const std::string_view level_text = text.substr(eq + 1);
    if (target.empty()) return fail("a target is needed before `=`");
    if (auto ok = check_target(target); !ok) return std::unexpected(ok.error());
    const auto level = parse_level(level_text);
    if (!level) return fail(fmt::format("invalid level `{}`, {}", level_text, kBadLevelReason));
    return Directive{std::string(target), *level};
}

// Keeps one directive per target, the latest winning, and orders them from the longest target to
// the shortest, with the one for all targets last. Filter::enabled depends on this order.
void Filter::add(Directive directive) {
    auto same = std::find_if(directives_.begin(), directives_.end(),
                             [&](const Directive& d) { return d.target == directive.target; });
    if (same != directives_.end()) {
        *same = std::move(directive);
    } else {
        directives_.push_back(std::move(directive));
        std::stable_sort(directives_.begin(), directives_.end(), [](const Directive& a, const Directive& b) {
            // The added one keeps a directive with an empty target ahead of one with no target,
            // which counts as 0.
            const std::size_t la = a.target ? a.target->size() + 1 : 0;
            const std::size_t lb = b.target ? b.target->size() + 1 : 0;
            return la > lb;
        });
    }
    // Recomputed from nothing, because replacing a directive can lower the maximum as well as
    // raise it.
    max_level_ = Level::Off;
    for (const auto& d : directives_) max_level_ = std::max(max_level_, d.level);
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    if (level == Level::Off || rank(level) > rank(max_level_)) return false;
    for (const auto& d : directives_) {
        // The first match is the most specific and decides alone. With `net::http=debug` and
        // `warn`, an info event from `net::http::client` passes, while one from `net` falls to
        // `warn` and is refused. The prefix is plain text, so `net` also covers `network`.
        if (!d.target || target.starts_with(*d.target)) return rank(level) <= rank(d.level);
    }
    return false;
}

Result<BuiltFilter> build_filter(std::string_view variable_text) {
    BuiltFilter built;
    bool any_parsed = false;
    std::size_t start = 0;
    // An end equal to the size still gets a pass, for an empty last piece; after the last piece
    // start is size + 1 and the loop ends.
    while (start <= variable_text.size()) {
        std::size_t comma = variable_text.find(',', start);
        if (comma == std::string_view::npos) comma = variable_text.size();
        // A piece of white space only is as empty as an empty piece.
        const std::string_view piece = trim(variable_text.substr(start, comma - start));
        start = comma + 1;
        if (piece.empty()) continue;
        auto directive = parse_directive(piece);
        if (!directive) {
            // A bad piece is set aside with its reason and does not spoil the others.
            built.ignored.push_back(fmt::format("ignoring `{}`: {}", piece, directive.error().message()));
            continue;
        }
        built.filter.add(std::move(*directive));
        any_parsed = true;
    }
    // Applies when the text is empty or wholly invalid. A lone `off` counts as parsed, so it is
    // not overridden by this default.
    if (!any_parsed) built.filter.add(Directive{std::nullopt, Level::Error});
    auto fixed = parse_directive(kFixedDirective);
    if (!fixed) {
        return fail(Error(fmt::format("invalid log directive `{}`", kFixedDirective), {fixed.error().message()}));
    }
    // Added last, so it replaces a directive from the variable that names the same target.
    built.filter.add(std::move(*fixed));
    return built;
}

// A switch with any content, even `0`, turns colour off; an unset or empty one leaves it on.
bool colour_enabled(const std::optional<std::string>& colour_switch) noexcept {
    return !colour_switch || colour_switch->empty();
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::optional<std::chrono::system_clock::time_point> time, bool colour) {
    std::string line;
    line.reserve(64 + target.size() + message.size() + (colour ? 24 : 0));
    if (colour) line += kDim;
    if (time) {
        line += rfc3339_log(std::chrono::time_point_cast<std::chrono::nanoseconds>(*time));
    } else {
        line += "<unknown time>";
    }
    if (colour) line += kReset;
    line.push_back(' ');
    const LevelStyle s = style(level);
    if (colour) line += s.colour;
    line += s.text;
    if (colour) line += kReset;
    line.push_back(' ');
    if (colour) line += kDim;
    // Only the target and message are escaped, since the colour codes added around them must reach
    // the terminal unchanged.
    append_escaped(line, target);
    line.push_back(':');
    if (colour) line += kReset;
    line.push_back(' ');
    append_escaped(line, message);
    line.push_back('\n');
    return line;
}

Status init_logging() {
    const bool colour = colour_enabled(env_var(kColourVariable));
    const std::string variable = env_var(kFilterVariable).value_or(std::string());
    auto built = build_filter(variable);
    if (!built) return std::unexpected(built.error());
    // Written straight to standard error, because no subscriber is in place yet to carry these
    // notices.
    for (const auto& ignored : built->ignored) {
        std::string text = ignored + "\n";
        (void)write_all(STDERR_FILENO, text);
    }
    // Claimed in one atomic step, so of two competing calls only one installs and the other ends
    // the process. The failed return above comes before the claim and leaves it free.
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true)) {
        unrecoverable("Unable to install global subscriber", "a global subscriber has already been installed");
    }
    // A reader that closed the pipe must cost a log line and a notice, not the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    // Stored before the filter, whose release store carries it along: a thread that has loaded
    // this filter in enabled also sees the colour choice.
    g_colour.store(colour, std::memory_order_relaxed);
    // Read now, because the filter is moved from in the next step.
    const Level limit = built->filter.max_level();
    // Never freed: the subscriber lives as long as the process.
    g_filter.store(new Filter(std::move(built->filter)), std::memory_order_release);
    // Publishing the limit opens both the agent's events and the bridge for libraries' records.
    g_limit.store(rank(limit), std::memory_order_release);
    return {};
}

bool enabled(Level level, std::string_view target) noexcept {
    // A cheap way out for most refused events. The limit is the highest level of any directive, so
    // nothing the filter would pass is lost here.
    if (rank(level) > g_limit.load(std::memory_order_relaxed) || level == Level::Off) return false;
    const Filter* filter = g_filter.load(std::memory_order_acquire);
    // The relaxed load of the limit orders nothing by itself, so the pointer is still tested for
    // null.
    return filter != nullptr && filter->enabled(level, target);
}

// Does not consult the filter: callers are expected to have asked enabled first, which also spares
// them building a message nobody wants.
void write(Level level, std::string_view target, std::string_view message) noexcept {
    if (level == Level::Off) return;
    try {
        write_line(format_line(level, target, message, read_clock(), g_colour.load(std::memory_order_relaxed)));
    } catch (...) {
        // Out of memory while formatting: the event is lost, the caller goes on.
    }
}

// Makes the filter test itself, so that a library's records can be handed over unchecked.
void library_record(Level level, std::string_view target, std::string_view message) noexcept {
    if (enabled(level, target)) write(level, target, message);
}

}  // namespace corvantide::core::log
