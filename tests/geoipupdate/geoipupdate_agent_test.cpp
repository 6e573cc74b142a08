/*
 * Starts the agent as a separate process with a scripted updater on its PATH, and calls its status
 * and run endpoints over HTTP. A single test goes through a failed run, a successful one and a
 * missing tool in that order, because each step checks the last_run left by the one before. Test
 * and script communicate through two files in the tools directory: "mode" tells the script what to
 * do, and "calls" collects the arguments it was given.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/time_text.hpp"
#include "json/value.hpp"
#include "platform/child_process.hpp"
#include "support/agent_process.hpp"
#include "support/netns_http.hpp"
#include "support/paths.hpp"

namespace corvantide {
namespace {

namespace fs = std::filesystem;

// The updater's stand-in, first on the agent's PATH; what it does follows the "mode" file beside it.
constexpr const char* kStandIn = R"sh(#!/bin/sh
d=$(dirname "$0")
echo "$@" >> "$d/calls"
if [ "$1" = "--version" ]; then echo 'geoipupdate 7.0.1'; exit 0; fi
if [ "$(cat "$d/mode")" = fail ]; then echo '  Error: invalid license key ' >&2; exit 1; fi
echo '  Database GeoLite2-City up to date  '
)sh";

// A file that cannot be opened gives an empty string, so the comparison in the caller fails
// instead.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(GeoIpUpdateAgent, SuccessFailureAndAMissingTool) {
    if (::geteuid() != 0 || !platform::find_on_path("unshare")) {
        GTEST_SKIP() << "needs root and unshare to give the agent a network namespace of its own";
    }
    test::TempDir tools;
    const fs::path tool = tools.path() / "geoipupdate";
    std::ofstream(tool) << kStandIn;
    ::chmod(tool.c_str(), 0700);
    // Written before the agent starts, since the script reads it on every call other than the
    // version probe.
    std::ofstream(tools.path() / "mode") << "fail";

    test::TempDir dir;
    // The system directories stay on the PATH because the script itself needs dirname and cat.
    test::AgentProcess agent(
        {.workdir = dir.path(),
         .env = {{"NO_COLOR", "1"}, {"PATH", tools.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}}});
    // Until then the process may not have left the test's own namespace yet.
    ASSERT_TRUE(agent.wait_for_output("📋 Default playbook rules inserted", std::chrono::seconds(60)))
        << agent.stdout_text() << agent.stderr_text();
    // The agent's loopback interface is reachable only from inside its own network namespace,
    // which this path names.
    const std::string ns = "/proc/" + std::to_string(agent.pid()) + "/ns/net";
    auto call = [&](const char* method, const char* path) {
        auto r = test::http_in_netns(ns, method, path);
        EXPECT_TRUE(r) << agent.stdout_text() << agent.stderr_text();
        // A failed request is reported above and then gives an empty reply, so the checks that
        // follow fail without dereferencing an error.
        return r.value_or(test::HttpReply{});
    };

    auto status = call("GET", "/api/geoipupdate/status");
    EXPECT_EQ(status.status, 200);
    // Available although the mode is "fail": the script answers --version before it looks at the
    // mode.
    EXPECT_EQ(status.body, R"({"available":true,"last_run":null})");
    // Start-up runs no update: the scheduled one comes a day later. The probe was the only call.
    EXPECT_EQ(read_file(tools.path() / "calls"), "--version\n");

    auto failed = call("POST", "/api/geoipupdate/run");
    EXPECT_EQ(failed.status, 503);
    // The prefix appears twice because the updater's own message already begins with it and the
    // endpoint adds it again.
    EXPECT_EQ(failed.body, "geoipupdate failed: geoipupdate failed: Error: invalid license key");
    EXPECT_EQ(call("GET", "/api/geoipupdate/status").body, R"({"available":true,"last_run":null})");

    // The running agent picks this up without a restart, as the script reads the file anew on each
    // call.
    std::ofstream(tools.path() / "mode") << "ok";
    auto ok = call("POST", "/api/geoipupdate/run");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"message":"geoipupdate OK: Database GeoLite2-City up to date","status":"ok"})");
    // Searched for rather than compared whole, because the status requests and the failed run have
    // added lines of their own.
    EXPECT_NE(read_file(tools.path() / "calls").find("-d ./\n"), std::string::npos)
        << read_file(tools.path() / "calls");
    auto after = json::parse(call("GET", "/api/geoipupdate/status").body);
    ASSERT_TRUE(after);
    // Both the member and its type are checked before the dereference below; last_run would still
    // be null if the success had not been recorded.
    ASSERT_TRUE(after->find("last_run") && after->find("last_run")->as_string());
    const std::string last_run = *after->find("last_run")->as_string();
    EXPECT_TRUE(last_run.ends_with("+00:00")) << last_run;
    EXPECT_TRUE(core::parse_rfc3339(last_run)) << last_run;

    // The test's own PATH is searched next. A real updater in a system directory would be the
    // agent's next match and would be run for real, so the last part is skipped then.
    fs::remove(tool);
    if (platform::find_on_path("geoipupdate")) GTEST_SKIP() << "a real geoipupdate is installed on this machine";
    auto missing = call("POST", "/api/geoipupdate/run");
    EXPECT_EQ(missing.status, 503);
    EXPECT_EQ(missing.body,
              "geoipupdate failed: geoipupdate not available or failed to start: No such file or directory");
    // A failed run leaves the time of the last success as it was.
    EXPECT_EQ(call("GET", "/api/geoipupdate/status").body, R"({"available":false,"last_run":")" + last_run + R"("})");
    agent.kill();
}

}  // namespace
}  // namespace corvantide
