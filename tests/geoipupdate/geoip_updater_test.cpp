/*
 * Runs GeoIpUpdater against small shell scripts and checks the resulting message, the success or
 * failure, and the recorded time of the last update. The fixture writes each script into a
 * temporary directory and hands its path over as the tool, so no real updater is involved. The
 * asynchronous calls are run to their end by run_async() before anything is checked.
 */
#include "geoipupdate/geoip_updater.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "core/blocking_pool.hpp"
#include "support/async_run.hpp"
#include "support/paths.hpp"

namespace corvantide::geoipupdate {
namespace {

using namespace std::chrono_literals;

class GeoIpUpdaterTest : public ::testing::Test {
protected:
    // A stand-in for the tool with the given script body.
    std::string tool(const std::string& body) {
        // Every script goes to this same path, so a new one replaces the last and an updater made
        // earlier would then run the new script.
        const auto path = dir.path() / "geoipupdate";
        // The temporary stream closes at the end of the statement. Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0700);
        return path.string();
    }
    // The result of try_read() is dereferenced unchecked, so call this only when no run is in
    // progress.
    std::optional<core::SysNanos> last(const GeoIpUpdater& u) { return **u.last_update()->try_read(); }

    // Members are destroyed in reverse order, so the pool goes before the directory holding the
    // scripts.
    test::TempDir dir;
    core::BlockingPool pool{4};
};

TEST_F(GeoIpUpdaterTest, OutcomesAndTheirTexts) {
    struct Case {
        std::string body;
        bool ok;
        std::string text;
    };
    // On success the text is trimmed stdout and stderr is ignored; on failure it is trimmed stderr
    // and stdout is ignored, so 'out' does not show. The invalid byte \377 becomes U+FFFD, and
    // death by a signal counts as a failure.
    const std::vector<Case> cases = {
        {"printf '%s|' \"$@\"; echo; echo '  Database updated  ' >&2\n", true, "geoipupdate OK: -d|/data/geo|"},
        {"exit 0\n", true, "geoipupdate OK: "},
        {"echo 'out'; printf ' \\n\\t ' >&2; exit 1\n", false, "geoipupdate failed: "},
        {"printf '\\n  bad licence key\\r\\n' >&2; exit 3\n", false, "geoipupdate failed: bad licence key"},
        {"printf 'x\\377y' >&2; exit 1\n", false, "geoipupdate failed: x\xEF\xBF\xBDy"},
        {"kill -9 $$\n", false, "geoipupdate failed: "},
    };
    for (const auto& c : cases) {
        // A new updater for each case, so a time recorded by an earlier success cannot carry over.
        GeoIpUpdater updater("/data/geo", pool, UpdaterTool{tool(c.body)});
        auto r = test::run_async(run_geoipupdate(updater));
        ASSERT_EQ(r.has_value(), c.ok) << c.body;
        EXPECT_EQ(r ? *r : r.error().message(), c.text) << c.body;
        // Only a success records its time.
        EXPECT_EQ(last(updater).has_value(), c.ok) << c.body;
    }
}

TEST_F(GeoIpUpdaterTest, MissingToolIsNotAvailable) {
    GeoIpUpdater updater("./", pool, UpdaterTool{(dir.path() / "no-such-tool").string()});
    auto r = test::run_async(run_geoipupdate(updater));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "geoipupdate not available or failed to start: No such file or directory");
    EXPECT_FALSE(last(updater));
    EXPECT_FALSE(test::run_async(geoipupdate_available(updater)));
}

TEST_F(GeoIpUpdaterTest, AToolThatHangsIsKilledAtItsTimeOut) {
    // With exec, sleep takes the place of the shell, so killing that one process also closes its
    // stderr. What was written before the time-out still reaches the message.
    GeoIpUpdater updater("./", pool, UpdaterTool{tool("echo 'still working' >&2; exec sleep 60\n"), 300ms});
    const auto start = std::chrono::steady_clock::now();
    auto r = test::run_async(run_geoipupdate(updater));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "geoipupdate failed: still working");
    // Far above the 300 ms limit to allow for a slow machine, yet well below the 60 s sleep, so
    // passing shows that the tool was killed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_FALSE(last(updater));
}

TEST_F(GeoIpUpdaterTest, AvailableWhenTheVersionProbeExitsWithZero) {
    // This script succeeds only when its first argument is --version, so the probe's argument is
    // checked as well.
    GeoIpUpdater updater("./", pool,
                         UpdaterTool{tool("[ \"$1\" = --version ] && echo 'geoipupdate 9.9' && exit 0\nexit 1\n")});
    EXPECT_TRUE(test::run_async(geoipupdate_available(updater)));
    GeoIpUpdater failing("./", pool, UpdaterTool{tool("exit 2\n")});
    EXPECT_FALSE(test::run_async(geoipupdate_available(failing)));
}

}  // namespace
}  // namespace corvantide::geoipupdate
