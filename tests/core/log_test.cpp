/*
 * Tests logging from the parsing of directives up to the bytes a process writes. build_filter
 * turns the variable's text into ordered directives plus messages for the pieces it ignored, the
 * filter decides by level and target, and format_line makes the final line; these are called
 * directly. Installation is global and works once per process, so the LogInstall tests do it
 * inside run_child and judge the child's exit status and output. There the environment has to be
 * set before init_logging, which reads it.
 */
#include "core/log.hpp"

#include <cstdlib>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/time_text.hpp"
#include "support/child_run.hpp"

namespace corvantide::core::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The targets form a chain by prefix: corvantide_agent begins the capture target, which begins
// capture::flows, while geoip is on a separate branch. sqlite shares no prefix with them, so a
// directive reaches it only without a target or through its own name.
constexpr std::string_view kAgent = "corvantide_agent";
constexpr std::string_view kCapture = "corvantide_agent::capture";
constexpr std::string_view kCaptureSub = "corvantide_agent::capture::flows";
constexpr std::string_view kGeoip = "corvantide_agent::threat_intel::geoip";
constexpr std::string_view kLibrary = "sqlite";

constexpr std::string_view kBadLevel =
    "expected one of off, error, warn, info, debug, trace (any letter case) or a number from 0 to 5";

struct Event {
    Level level;
    std::string_view target;
    bool written;
};

// Each row builds a filter from the variable's text and checks the messages for dropped pieces, in
// order, and then the verdict for each listed event. A bad piece does not make build_filter fail;
// it only adds a message.
TEST(LogFilter, DecidesEventsFromTheVariable) {
    struct Case {
        const char* variable;
        std::vector<std::string> ignored;
        std::vector<Event> events;
    };
    const std::string bad_level_line = fmt::format("ignoring `corvantide_agent=verbose`: invalid level `verbose`, {}",
                                                   kBadLevel);
    const Case cases[] = {
        // Unset, empty or undecodable all arrive here as the empty text.
        {"",
         {},
         {{Level::Debug, kAgent, true},
          {Level::Trace, kAgent, false},
          {Level::Debug, kGeoip, true},
          {Level::Info, kLibrary, false},
          {Level::Warn, kLibrary, false},
          {Level::Error, kLibrary, true}}},
        {"info",
         {},
         {{Level::Info, kLibrary, true},
          {Level::Debug, kLibrary, false},
          {Level::Debug, kAgent, true},
          {Level::Trace, kAgent, false}}},
        // The fixed directive replaces the variable's own for exactly that target, and since a
        // directive parsed no catch-all is added: libraries are silent.
        {"corvantide_agent=trace",
         {},
         {{Level::Trace, kAgent, false}, {Level::Debug, kAgent, true}, {Level::Error, kLibrary, false}}},
        // A longer target is more specific than the fixed directive and wins for its sub-tree.
        {"corvantide_agent::capture=warn",
         {},
         {{Level::Warn, kCapture, true},
          {Level::Info, kCapture, false},
          {Level::Error, kCaptureSub, true},
          {Level::Info, kCaptureSub, false},
          {Level::Debug, kGeoip, true},
          {Level::Error, kLibrary, false}}},
        {"corvantide_agent=verbose",
         {bad_level_line},
         {{Level::Debug, kAgent, true}, {Level::Info, kLibrary, false}, {Level::Error, kLibrary, true}}},
        // The empty piece is skipped and the later level replaces the earlier one.
        {"warn,,info", {}, {{Level::Info, kLibrary, true}, {Level::Debug, kLibrary, false}}},
        {"info,warn", {}, {{Level::Info, kLibrary, false}, {Level::Warn, kLibrary, true}}},
        {"  debug , sqlite=off ,",
         {},
         {{Level::Error, kLibrary, false}, {Level::Debug, "curl", true}, {Level::Trace, "curl", false}}},
        // A target alone lets every level through; other targets stay silent.
        {"sqlite", {}, {{Level::Trace, kLibrary, true}, {Level::Error, "curl", false}}},
        {"TRACE", {}, {{Level::Trace, kLibrary, true}, {Level::Trace, kAgent, false}}},
        {"5", {}, {{Level::Trace, kLibrary, true}}},
        {"0", {}, {{Level::Error, kLibrary, false}, {Level::Debug, kAgent, true}}},
        {"off", {}, {{Level::Error, kLibrary, false}, {Level::Info, kAgent, true}}},
        {"sqlite=2", {}, {{Level::Warn, kLibrary, true}, {Level::Info, kLibrary, false}}},
        {"corvantide_agent=off", {}, {{Level::Debug, kAgent, true}}},
        {"corvantide_agent::capture=warn,corvantide_agent::capture=error",
         {},
         {{Level::Warn, kCapture, false}, {Level::Error, kCapture, true}}},
        // Target matching is by plain prefix of the text.
        {"corvantide=info", {}, {{Level::Info, "corvantide_other", true}, {Level::Debug, kAgent, true}}},
        // Every piece invalid: the catch-all ERROR directive applies, as when unset.
        {"bogus=loud,=info,sqlite[span]=debug,my target",
         {fmt::format("ignoring `bogus=loud`: invalid level `loud`, {}", kBadLevel),
          "ignoring `=info`: a target is needed before `=`",
          "ignoring `sqlite[span]=debug`: span and field conditions are not supported",
          "ignoring `my target`: invalid character ` ` in target `my target`"},
         {{Level::Error, kLibrary, true}, {Level::Warn, kLibrary, false}, {Level::Debug, kAgent, true}}},
        // One valid piece among invalid ones: no catch-all, so libraries are silent.
        {"sqlite=,curl=info",
         {fmt::format("ignoring `sqlite=`: invalid level ``, {}", kBadLevel)},
         {{Level::Error, kLibrary, false}, {Level::Info, "curl", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        auto built = build_filter(c.variable);
        ASSERT_TRUE(built.has_value());
        EXPECT_EQ(built->ignored, c.ignored);
        for (const auto& e : c.events) {
            EXPECT_EQ(built->filter.enabled(e.level, e.target), e.written)
                << "level " << static_cast<int>(e.level) << " target " << e.target;
        }
    }
}

TEST(LogFilter, OrdersMostSpecificFirstAndKeepsTheLimit) {
    auto built = build_filter("a=info,abc::d=warn,debug,abc=error");
    ASSERT_TRUE(built.has_value());
    // The input order is a, abc::d, no target, abc. The expected order goes by falling target
    // length, 16 characters for corvantide_agent, then 6, 3 and 1, with the directive without a
    // target last. The first entry is not in the input: it is the fixed one that build_filter
    // adds.
    const std::vector<Directive> expected = {
        {"corvantide_agent", Level::Debug}, {"abc::d", Level::Warn}, {"abc", Level::Error}, {"a", Level::Info},
        {std::nullopt, Level::Debug},
    };
    EXPECT_EQ(built->filter.directives(), expected);

    struct Case {
        const char* variable;
        Level limit;
    };
    // The limit is the most verbose level that some directive lets through. With off it is still
    // Debug, because the fixed directive stays. With corvantide_agent=trace the fixed directive
    // replaces the given one, so the limit is Debug again, while sqlite=trace survives and raises
    // it to Trace.
    const Case limits[] = {{"", Level::Debug},
                           {"trace", Level::Trace},
                           {"off", Level::Debug},
                           {"sqlite=trace", Level::Trace},
                           {"corvantide_agent=trace", Level::Debug}};
    for (const auto& c : limits) {
        EXPECT_EQ(build_filter(c.variable)->filter.max_level(), c.limit) << c.variable;
    }
}

TEST(LogFilter, EmptyFilterEnablesNothing) {
    Filter filter;
    EXPECT_EQ(filter.max_level(), Level::Off);
    EXPECT_FALSE(filter.enabled(Level::Error, kAgent));
}

// A piece without = counts as a level if it reads as one, by name in any letter case or by number,
// and otherwise as a target that lets everything down to Trace through.
TEST(LogDirective, ParsesLevelsTargetsAndPairs) {
    EXPECT_EQ(parse_directive("WaRn"), (Directive{std::nullopt, Level::Warn}));
    EXPECT_EQ(parse_directive("3"), (Directive{std::nullopt, Level::Info}));
    EXPECT_EQ(parse_directive("corvantide_agent::api"), (Directive{"corvantide_agent::api", Level::Trace}));
    EXPECT_EQ(parse_directive("corvantide_agent=debug"), (Directive{"corvantide_agent", Level::Debug}));
    EXPECT_EQ(parse_directive("x=OFF"), (Directive{"x", Level::Off}));
    // Outside 0-5 a number is no level, so it reads as a target name.
    EXPECT_EQ(parse_directive("6"), (Directive{"6", Level::Trace}));
    // After = there is no second reading as a target, so 6 and warning make the whole piece
    // invalid, and so does a second =.
    EXPECT_FALSE(parse_directive("x=6").has_value());
    EXPECT_FALSE(parse_directive("x=warning").has_value());
    EXPECT_FALSE(parse_directive("x=info=debug").has_value());
}

TEST(LogColour, SwitchTurnsColourOffOnlyWhenNonEmpty) {
    EXPECT_TRUE(colour_enabled(std::nullopt));
    EXPECT_TRUE(colour_enabled(std::string()));
    EXPECT_FALSE(colour_enabled(std::string("1")));
    EXPECT_FALSE(colour_enabled(std::string("0")));
}

// The 123456789 ns must appear as .123456 in the lines below: the stamp is cut to microseconds,
// where rounding would give .123457.
const system_clock::time_point kTime = system_clock::time_point{sys_days{year{2026} / 12 / 15}} + 19h + 31min + 4s +
                                       123456789ns;

TEST(LogLine, GoldenLinesWithoutColour) {
    struct Case {
        Level level;
        std::string_view target;
        std::string_view message;
        const char* expected;
    };
    // Levels are right-aligned to five characters, so INFO and WARN have two spaces before them.
    // An empty message still leaves the space after the colon, and non-ASCII text passes through
    // unchanged.
    const Case cases[] = {
        {Level::Info, kAgent, "🚀 Corvantide Agent démarrage...",
         "2026-12-15T19:31:04.123456Z  INFO corvantide_agent: 🚀 Corvantide Agent démarrage...\n"},
        {Level::Error, kCapture, "boom", "2026-12-15T19:31:04.123456Z ERROR corvantide_agent::capture: boom\n"},
        {Level::Warn, kGeoip, "w", "2026-12-15T19:31:04.123456Z  WARN corvantide_agent::threat_intel::geoip: w\n"},
        {Level::Debug, kLibrary, "d", "2026-12-15T19:31:04.123456Z DEBUG sqlite: d\n"},
        {Level::Trace, kAgent, "", "2026-12-15T19:31:04.123456Z TRACE corvantide_agent: \n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_line(c.level, c.target, c.message, kTime, false), c.expected);
    }
    EXPECT_EQ(format_line(Level::Info, kAgent, "m", std::nullopt, false), "<unknown time>  INFO corvantide_agent: m\n");
}

TEST(LogLine, GoldenLinesWithColour) {
    struct Case {
        Level level;
        const char* painted_level;
    };
    // The padding space of INFO and WARN lies inside the colour codes, and each painted part is
    // closed by its own reset before the next begins. The message follows the last reset, so it is
    // printed in the terminal's normal style.
    const Case cases[] = {
        {Level::Trace, "\x1b[35mTRACE\x1b[0m"}, {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
        {Level::Info, "\x1b[32m INFO\x1b[0m"},  {Level::Warn, "\x1b[33m WARN\x1b[0m"},
        {Level::Error, "\x1b[31mERROR\x1b[0m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_line(c.level, kAgent, "démarrage 🚀", kTime, true),
                  fmt::format("\x1b[2m2026-12-15T19:31:04.123456Z\x1b[0m {} \x1b[2mcorvantide_agent:\x1b[0m "
                              "démarrage 🚀\n",
                              c.painted_level));
    }
    EXPECT_EQ(format_line(Level::Info, kAgent, "m", std::nullopt, true),
              "\x1b[2m<unknown time>\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mcorvantide_agent:\x1b[0m m\n");
}

// Outside text (domain names, process command lines, HTTP paths) reaches messages; it must not be able
// to start a forged line or send escape sequences to the terminal.
TEST(LogLine, ControlCharactersAndBadBytesAreEscaped) {
    struct Case {
        std::string_view message;
        std::string_view written;
    };
    using namespace std::string_view_literals;
    // The sv literals carry their length, so the embedded NUL reaches format_line instead of
    // ending the text. The bytes C2 9B are valid UTF-8 for the control character U+009B and are
    // written as a code point, whereas the lone E9 is not valid UTF-8 and is written as a byte.
    // Tab, accents, emoji and the no-break space C2 A0 stay as they are.
    const Case cases[] = {
        {"a\nb"sv, "a\\nb"sv},
        {"a\r\nINFO fake"sv, "a\\r\\nINFO fake"sv},
        {"\x1b[31mred"sv, "\\x1b[31mred"sv},
        {"nul\0x"sv, "nul\\x00x"sv},
        {"del\x7f"sv, "del\\x7f"sv},
        {"c1\xc2\x9b"sv, "c1\\u{9b}"sv},
        {"latin1 caf\xe9!"sv, "latin1 caf\\xe9!"sv},
        {"tab\tkept, é and 🚀 kept, \xc2\xa0 kept"sv, "tab\tkept, é and 🚀 kept, \xc2\xa0 kept"sv},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_line(Level::Info, "t", c.message, std::nullopt, false),
                  fmt::format("<unknown time>  INFO t: {}\n", c.written));
    }
}

using test::ChildRun;
using test::run_child;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The stamp of a written line is the current time; check that it is one, then compare the rest.
std::string without_stamp(const std::string& line, std::size_t prefix = 0) {
    // A stamp such as 2026-12-15T19:31:04.123456Z is 27 characters long. prefix is the number of
    // bytes to skip before it, which is 4 in coloured lines for the escape code that dims the
    // stamp.
    const std::string stamp = line.substr(prefix, 27);
    EXPECT_TRUE(parse_rfc3339(stamp).has_value()) << line;
    EXPECT_EQ(stamp.size(), 27u);
    return line.substr(0, prefix) + "<T>" + line.substr(std::min(line.size(), prefix + 27));
}

// The child tells through its exit status where it stopped: 94 if logging was already enabled
// before installation, 91 if the first install fails, 92 if the second one returns. The expected
// 101 thus means that the second init_logging ended the process itself.
TEST(LogInstall, FiltersWritesAndRefusesASecondInstall) {
    const ChildRun run = run_child([] {
        ::setenv(kFilterVariable, "corvantide_agent::capture=warn,bogus=loud", 1);
        ::setenv(kColourVariable, "1", 1);
        if (enabled(Level::Error, kAgent)) ::_exit(94);  // nothing is written before installation
        if (!init_logging()) ::_exit(91);
        // Read once: later changes have no effect.
        ::setenv(kColourVariable, "", 1);
        CVT_INFO(kAgent, "🚀 Corvantide Agent démarrage...");
        CVT_DEBUG("corvantide_agent::api", "count {}", 3);
        CVT_INFO(kCapture, "hidden");
        CVT_WARN(kCapture, "shown");
        library_record(Level::Error, kLibrary, "no catch-all, so hidden");
        (void)init_logging();
        ::_exit(92);
    });
    EXPECT_EQ(run.status, 101);
    const auto out = lines_of(run.out);
    // Of the five records three remain. The INFO for capture fails against capture=warn, and the
    // sqlite error is silent because one valid directive is enough to leave out the catch-all. The
    // DEBUG for api passes through the fixed directive for corvantide_agent.
    ASSERT_EQ(out.size(), 3u) << run.out;
    EXPECT_EQ(without_stamp(out[0]), "<T>  INFO corvantide_agent: 🚀 Corvantide Agent démarrage...");
    EXPECT_EQ(without_stamp(out[1]), "<T> DEBUG corvantide_agent::api: count 3");
    EXPECT_EQ(without_stamp(out[2]), "<T>  WARN corvantide_agent::capture: shown");
    const std::string ignored = fmt::format("ignoring `bogus=loud`: invalid level `loud`, {}\n", kBadLevel);
    // The second call reads the variable again before it fails to install.
    EXPECT_EQ(run.err, ignored + ignored +
                           "Unable to install global subscriber: a global subscriber has already been installed\n");
}

// With the filter variable unset the catch-all lets only errors through for sqlite, so one of its
// two records is written, and Trace is too verbose for the fixed Debug directive of
// corvantide_agent. The empty colour variable keeps colour on.
TEST(LogInstall, DefaultsWriteColourIntoAFileAndBridgeLibraries) {
    const ChildRun run = run_child([] {
        ::unsetenv(kFilterVariable);
        ::setenv(kColourVariable, "", 1);
        if (!init_logging()) ::_exit(91);
        library_record(Level::Info, kLibrary, "hidden");
        library_record(Level::Error, kLibrary, "disk I/O error");
        CVT_TRACE(kAgent, "hidden");
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const auto out = lines_of(run.out);
    ASSERT_EQ(out.size(), 1u) << run.out;
    EXPECT_EQ(without_stamp(out[0], 4), "\x1b[2m<T>\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2msqlite:\x1b[0m disk I/O error");
}

// One bad byte discards the whole value. Read as sqlite=trace it would let the INFO record
// through, and read as a bad piece it would leave a message on standard error. Neither may happen,
// so the catch-all decides for sqlite.
TEST(LogInstall, UndecodableVariableCountsAsUnset) {
    const ChildRun run = run_child([] {
        ::setenv(kFilterVariable, "sqlite=trace\xff", 1);
        ::setenv(kColourVariable, "\xff", 1);  // not UTF-8, so colour stays on
        if (!init_logging()) ::_exit(91);
        library_record(Level::Info, kLibrary, "hidden");
        library_record(Level::Error, kLibrary, "e");
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const auto out = lines_of(run.out);
    ASSERT_EQ(out.size(), 1u) << run.out;
    EXPECT_EQ(without_stamp(out[0], 4), "\x1b[2m<T>\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2msqlite:\x1b[0m e");
}

TEST(LogInstall, LinesOfManyThreadsNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kLines = 250;
    const std::string body(300, 'x');
    const ChildRun run = run_child([&] {
        ::setenv(kColourVariable, "1", 1);
        if (!init_logging()) ::_exit(91);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) CVT_INFO(kAgent, "{} {} {}", t, i, body);
            });
        }
        for (auto& thread : threads) thread.join();
    });
    EXPECT_EQ(run.status, 0);
    const auto out = lines_of(run.out);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(kThreads * kLines));
    // Holds the next expected line number for each thread. Threads may alternate freely, but the
    // lines of one thread have to appear in the order it logged them, 0 to 249 without a gap or a
    // repeat.
    std::vector<int> next(kThreads, 0);
    for (const auto& line : out) {
        const std::string rest = without_stamp(line);
        int t = -1;
        int i = -1;
        // Only the two numbers are read here. The comparison of the whole line below is what
        // catches a body cut short or mixed with another thread's text.
        ASSERT_EQ(std::sscanf(rest.c_str(), "<T>  INFO corvantide_agent: %d %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]++) << line;
        EXPECT_EQ(rest, fmt::format("<T>  INFO corvantide_agent: {} {} {}", t, i, body));
    }
}

TEST(LogInstall, FailedWriteIsNoticedAndTheProgramGoesOn) {
    const ChildRun run = run_child([] {
        ::unsetenv(kFilterVariable);
        if (!init_logging()) ::_exit(91);
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(93);
        ::close(fds[0]);  // nobody reads: the write fails with a broken pipe, it must not kill us
        ::dup2(fds[1], STDOUT_FILENO);
        CVT_ERROR(kAgent, "lost");
        ::_exit(7);
    });
    // Status 7 can be reached only once CVT_ERROR has returned, since the default action of
    // SIGPIPE would have ended the child before that.
    EXPECT_EQ(run.status, 7);
    EXPECT_EQ(run.err, "failed to write a log line to standard output: Broken pipe\n");
}

}  // namespace
}  // namespace corvantide::core::log
