/*
 * Runs the real agent in a network namespace of its own and asks its HTTP interface for a
 * traceroute across a router built for the test. The namespaces must be complete before the agent
 * starts, and they are removed after it has gone. The first request runs a trace, the second must
 * return the same hops from the cache, and targets that are not addresses get an error without a
 * trace.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "platform/child_process.hpp"
#include "support/agent_process.hpp"
#include "support/netns.hpp"
#include "support/netns_http.hpp"
#include "support/paths.hpp"

namespace corvantide {
namespace {

using namespace std::chrono_literals;

// Three namespaces in a row, agent - router - far host, joined by two veth pairs in 198.18.0.0/15, with
// forwarding on in the router only: a real route of two hops.
class RouteNamespaces {
public:
    // Both addresses appear again as literals in the constructor's commands and have to stay equal
    // to them.
    static constexpr const char* kRouterNear = "198.18.0.2";
    static constexpr const char* kFarHost = "198.18.1.2";

    // A constructor cannot use fatal test assertions, so problems are kept for failure(), which
    // the test checks before going on. Returning early still leaves a complete object, so the
    // destructor runs and removes the namespaces made so far.
    RouteNamespaces() {
        // The process id keeps parallel runs apart. It also fits: an interface name may have 15
        // characters, and three letters plus a seven-digit id take 10.
        const std::string id = std::to_string(::getpid());
        agent_ = "trA" + id;
        router_ = "trR" + id;
        far_ = "trF" + id;
        const std::string a = "tra" + id, b = "trb" + id, c = "trc" + id, d = "trd" + id;
        for (const auto* ns : {&agent_, &router_, &far_}) {
            if (!ip({"netns", "add", *ns})) {
                fail("ip netns add " + *ns);
                return;
            }
            // Noted only after it was created, so the destructor does not delete a namespace that
            // this object did not make.
            made_.push_back(*ns);
        }
        const bool ok = ip({"link", "add", a, "netns", agent_, "type", "veth", "peer", "name", b, "netns", router_}) &&
                        ip({"link", "add", c, "netns", router_, "type", "veth", "peer", "name", d, "netns", far_}) &&
                        ip({"-n", agent_, "addr", "add", "198.18.0.1/24", "dev", a}) &&
                        ip({"-n", router_, "addr", "add", "198.18.0.2/24", "dev", b}) &&
                        ip({"-n", router_, "addr", "add", "198.18.1.1/24", "dev", c}) &&
                        ip({"-n", far_, "addr", "add", "198.18.1.2/24", "dev", d}) &&
                        ip({"-n", agent_, "link", "set", a, "up"}) && ip({"-n", router_, "link", "set", b, "up"}) &&
                        ip({"-n", router_, "link", "set", c, "up"}) && ip({"-n", far_, "link", "set", d, "up"}) &&
                        ip({"-n", agent_, "link", "set", "lo", "up"}) &&
                        ip({"-n", router_, "link", "set", "lo", "up"}) && ip({"-n", far_, "link", "set", "lo", "up"}) &&
                        ip({"-n", agent_, "route", "add", "default", "via", "198.18.0.2"}) &&
                        ip({"-n", far_, "route", "add", "default", "via", "198.18.1.1"}) &&
                        ip({"netns", "exec", router_, "sysctl", "-qw", "net.ipv4.ip_forward=1"}) &&
                        // The agent's failing downloads draw unreachable answers from the router, which would
                        // otherwise use up its allowance of ICMP answers and silence the first hop.
                        ip({"netns", "exec", router_, "sysctl", "-qw", "net.ipv4.icmp_ratelimit=0"});
        if (!ok) fail("configuring the namespaces failed");
    }
    ~RouteNamespaces() {
        // Deleting a namespace deletes the veth ends inside it, and with them their peers.
        for (const auto& ns : made_) test::run_program({"ip", "netns", "del", ns});
    }
    // Not copyable, because a copy's destructor would delete the same namespaces a second time.
    RouteNamespaces(const RouteNamespaces&) = delete;
    RouteNamespaces& operator=(const RouteNamespaces&) = delete;

    const std::string& failure() const { return failure_; }
    const std::string& agent_namespace() const { return agent_; }

private:
    // True only if the command could be run and ended with status 0.
    static bool ip(std::vector<std::string> args) {
        args.insert(args.begin(), "ip");
        return test::run_program(args) == 0;
    }
    // Keeps the first reason, which is the one closest to the cause.
    void fail(std::string why) {
        if (failure_.empty()) failure_ = std::move(why);
    }

    std::string agent_, router_, far_, failure_;
    std::vector<std::string> made_;
};

// Bad JSON fails the test but still yields a default value, so the caller can go on without
// dereferencing an empty result.
json::Value parse(const std::string& body) {
    auto v = json::parse(body);
    EXPECT_TRUE(v) << body;
    return v ? *v : json::Value();
}

std::string text_of(const json::Value& v, std::string_view key) {
    const json::Value* f = v.find(key);
    return f != nullptr && f->as_string() != nullptr ? *f->as_string() : "<none>";
}

TEST(RouteAgent, TracesTwoHopsThroughARouterThenAnswersFromTheCache) {
    // Creating namespaces needs root, and both tools must be on the path; otherwise the test is
    // skipped and not failed.
    if (::geteuid() != 0 || !platform::find_on_path("ip") || !platform::find_on_path("traceroute")) {
        GTEST_SKIP() << "needs root, ip and traceroute to build the three namespaces";
    }
    // Declared before the directory and the agent, so it is destroyed last, when the agent no
    // longer uses its namespace.
    RouteNamespaces nets;
    ASSERT_EQ(nets.failure(), "");
    test::TempDir dir;
    test::AgentProcess agent({.workdir = dir.path(), .env = {{"NO_COLOR", "1"}}, .netns = nets.agent_namespace()});
    // The ip tool keeps each named namespace as a file under this directory.
    const std::string ns = "/var/run/netns/" + nets.agent_namespace();
    const std::string path = std::string("/api/traceroute/") + RouteNamespaces::kFarHost;

    auto first = test::http_in_netns(ns, "GET", path);
    ASSERT_TRUE(first) << agent.stdout_text() << agent.stderr_text();
    ASSERT_EQ(first->status, 200) << first->body;
    const json::Value traced = parse(first->body);
    // A missing field counts as true, so it fails the comparison just as a wrongly cached answer
    // would.
    EXPECT_EQ(traced.find("cached") ? *traced.find("cached")->as_bool() : true, false) << first->body;
    EXPECT_TRUE(text_of(traced, "cached_at").ends_with("+00:00")) << first->body;
    EXPECT_EQ(text_of(traced, "target_ip"), RouteNamespaces::kFarHost);
    const json::Array* hops = traced.find("hops") ? traced.find("hops")->as_array() : nullptr;
    // Fatal, because the checks below index both hops.
    ASSERT_TRUE(hops != nullptr && hops->size() == 2) << first->body;
    EXPECT_EQ(text_of((*hops)[0], "hop_ip"), RouteNamespaces::kRouterNear);
    EXPECT_EQ(text_of((*hops)[1], "hop_ip"), RouteNamespaces::kFarHost);
    for (std::size_t i = 0; i < 2; ++i) {
        // The agent numbers hops from 1 and the array from 0, hence i + 1.
        EXPECT_EQ((*hops)[i].find("hop_index")->as_i64(), static_cast<std::int64_t>(i + 1));
        const auto rtt = (*hops)[i].find("rtt_ms")->as_f64();
        ASSERT_TRUE(rtt) << first->body;
        EXPECT_GE(*rtt, 0.0);
        // The benchmarking range is located like any public address; these fixtures know nothing of it.
        EXPECT_TRUE((*hops)[i].find("country_code")->is_null());
    }

    auto second = test::http_in_netns(ns, "GET", path);
    ASSERT_TRUE(second);
    const json::Value cached = parse(second->body);
    EXPECT_EQ(*cached.find("cached")->as_bool(), true) << second->body;
    // The database's own time text: date and time separated by a space.
    EXPECT_EQ(text_of(cached, "cached_at").size(), 19U) << second->body;
    // In a text such as "2026-12-15 19:05:07", which has 19 characters, position 10 is the
    // separator.
    EXPECT_EQ(text_of(cached, "cached_at")[10], ' ');
    // The comparison includes the measured times, which a new trace would hardly repeat exactly,
    // so equal hops point to the stored result.
    EXPECT_EQ(*cached.find("hops"), *traced.find("hops"));

    // An option-like or name path value runs no trace.
    for (const std::string bad : {"-n", "--help", "localhost"}) {
        // The refusal still has status 200; the error is reported in the body, which repeats the
        // target as it was given.
        auto r = test::http_in_netns(ns, "GET", "/api/traceroute/" + bad);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body,
                  R"({"cached":false,"error":"Traceroute target is not an IP address","hops":[],"target_ip":")" + bad +
                      R"("})");
    }
    agent.kill();
}

}  // namespace
}  // namespace corvantide
