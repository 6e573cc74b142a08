/*
 * Runs firewall requests through a real service, router and manager, with a fake backend in place
 * of the operating system's tools. A request passes from call() through the service to the
 * manager, which hands command lines to the backend and keeps its records in a test database. The
 * tests then compare up to three traces: the HTTP answer, the recorded command units and the
 * firewall_rules rows. The backend collects units across requests, so loops clear them before each
 * request. Policies and alerts are tested on the same manager, which must not run any command for
 * them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/service_harness.hpp"
#include "core/async_rwlock.hpp"
#include "core/broadcast.hpp"
#include "db/db_test_util.hpp"
#include "fakes/fake_firewall_backend.hpp"
#include "firewall/firewall_manager.hpp"
#include "models/settings.hpp"

namespace corvantide {
namespace {

using api::Method;
using api::Request;
using api::Response;
using platform::FirewallCommand;
using test::FakeFirewallBackend;
using Units = std::vector<std::vector<FirewallCommand>>;

// Taken from the platform constants, so the tests check that the script is passed on unchanged
// without repeating its text.
const std::string kListScript(platform::kListRulesScript);
const std::string kProfileScript(platform::kProfilesScript);

// The position of the arguments matters to later tests: index 3 holds the verb, delete or add, and
// index 5 the rule name. The name shares one argument with its "name=" prefix, so blanks in it
// need no quoting.
FirewallCommand del(const std::string& name) {
    return {"netsh", "advfirewall", "firewall", "delete", "rule", "name=" + name};
}
// The same address appears in the rule name and in remoteip, both in canonical form, so that a
// later unblock can rebuild the name from the address alone.
FirewallCommand add_ip(const std::string& name, const std::string& address) {
    return {"netsh",      "advfirewall",  "firewall",
            "add",        "rule",         "name=" + name,
            "dir=out",    "action=block", "remoteip=" + address,
            "enable=yes", "profile=any",  "description=Blocked by Corvantide agent"};
}
// The rule name carries just the file name, while program= carries the full path.
FirewallCommand add_program(const std::string& name, const std::string& path) {
    return {"netsh",      "advfirewall",  "firewall",
            "add",        "rule",         "name=" + name,
            "dir=out",    "action=block", "program=" + path,
            "enable=yes", "profile=any",  "description=Blocked by Corvantide agent (program)"};
}
FirewallCommand list_rules() { return {"powershell", "-NoProfile", "-NonInteractive", "-Command", kListScript}; }
FirewallCommand profiles() { return {"powershell", "-NoProfile", "-NonInteractive", "-Command", kProfileScript}; }

// GoogleTest builds a new fixture for each test, so rows, policies, alerts and recorded units do
// not leak between tests. Members are destroyed in reverse order, so the service goes first and
// the database last.
class FirewallHandlers : public ::testing::Test {
protected:
    FirewallHandlers() {
        // The tables have to exist before the manager and the service handle a request.
        EXPECT_TRUE(db.run(db.db->init_schema()));
        auto [events, receiver] = core::Broadcast<models::WsEvent>::channel(16);
        // The fixture keeps its own pointer to the manager that the service uses, which lets a
        // test add alerts or read policies directly.
        manager = std::make_shared<firewall::FirewallManager>(
            std::make_shared<core::AsyncRwLock<models::ProfileConfig>>(), events, backend);
        state::AppState app;
        app.db = db.db;
        app.firewall = manager;
        // The service is an optional because it needs the finished AppState, which exists only at
        // this point of the constructor.
        service.emplace(app, api::build_router(), [](const Request&) { return Response::empty(404); });
    }

    Response call(Method method, const std::string& path, const std::string& body = {}) {
        std::vector<api::Header> headers{{"Host", "127.0.0.1:7878"}};
        // Requests other than GET are labelled as JSON even when the body is empty, as with
        // delete-all.
        if (method != Method::Get) headers.push_back({"Content-Type", "application/json"});
        return api::testing::run(*service, api::testing::make_request(method, path, headers), body);
    }

    db::testing::TestDb db;
    std::shared_ptr<FakeFirewallBackend> backend = std::make_shared<FakeFirewallBackend>();
    std::shared_ptr<firewall::FirewallManager> manager;
    std::optional<api::ApiService> service;
};

// One request with the tool's scripted behaviour and everything it must cause.
struct ActionCase {
    const char* what;
    Method method;
    std::string path;
    std::string body;
    FakeFirewallBackend::Answer answer;  // null: every command succeeds
    // The outer list has one entry for each batch handed to the backend. A block is one unit of
    // two commands, whereas delete-all sends the listing and each delete as units of their own.
    Units units;
    int status;
    std::string answer_body;
};

// Scripts the result of one exact command line; a command that differs in any argument succeeds
// with exit code 0. The captures are copies because the returned function outlives this call.
FakeFirewallBackend::Answer on(const FirewallCommand& command, platform::FirewallResult result) {
    return
        [command, result](const FirewallCommand& c) { return c == command ? result : FakeFirewallBackend::output(0); };
}

// Compares whole units, so a missing, additional, reordered or differently grouped command fails
// the case.
TEST_F(FirewallHandlers, EachActionRunsTheToolsCommandLinesAndAnswersAsTheyReport) {
    const std::string ip_rule = "Corvantide-Block-IP-10.0.0.0/8";
    const std::string program_rule = "Corvantide-Block-Program-app.exe";
    const std::string program = R"(C:\Program Files\App\app.exe)";
    // The second rule has neither the IP nor the program form of name. It must be deleted and
    // counted all the same.
    const std::string two_rules =
        R"([{"DisplayName":"Corvantide-Block-IP-198.18.0.9","Direction":2,"Action":4,"Enabled":1},)"
        R"({"DisplayName":"Corvantide-Manual","Direction":2,"Action":4,"Enabled":1}])";
    const std::vector<ActionCase> cases{
        {"block a network",
         Method::Post,
         "/api/firewall/block-ip",
         R"({"ip":"10.0.0.0/8"})",
         nullptr,
         {{del(ip_rule), add_ip(ip_rule, "10.0.0.0/8")}},
         200,
         R"({"action":"blocked","ip":"10.0.0.0/8","status":"ok"})"},
        {"block answers the address as sent, the rule takes it canonically",
         Method::Post,
         "/api/firewall/block-ip",
         R"({"ip":"2001:DB8:0::1"})",
         nullptr,
         {{del("Corvantide-Block-IP-2001:db8::1"), add_ip("Corvantide-Block-IP-2001:db8::1", "2001:db8::1")}},
         200,
         R"({"action":"blocked","ip":"2001:DB8:0::1","status":"ok"})"},
        {"host bits of a network are cleared",
         Method::Post,
         "/api/firewall/block-ip",
         R"({"ip":"198.18.7.9/16"})",
         nullptr,
         {{del("Corvantide-Block-IP-198.18.0.0/16"), add_ip("Corvantide-Block-IP-198.18.0.0/16", "198.18.0.0/16")}},
         200,
         R"({"action":"blocked","ip":"198.18.7.9/16","status":"ok"})"},
        {"a failing add reports both streams",
         Method::Post,
         "/api/firewall/block-ip",
         R"({"ip":"10.0.0.0/8"})",
         on(add_ip(ip_rule, "10.0.0.0/8"), FakeFirewallBackend::output(1, "out", "err")),
         {{del(ip_rule), add_ip(ip_rule, "10.0.0.0/8")}},
         400,
         "block_ip failed: netsh block failed: out err"},
        {"a block whose tool cannot start",
         Method::Post,
         "/api/firewall/block-ip",
         R"({"ip":"10.0.0.0/8"})",
         [](const FirewallCommand&) { return FakeFirewallBackend::cannot_start(); },
         {{del(ip_rule), add_ip(ip_rule, "10.0.0.0/8")}},
         400,
         "block_ip failed: Failed to spawn netsh"},
        {"unblock of an address never blocked",
         Method::Post,
         "/api/firewall/unblock-ip",
         R"({"ip":"10.0.0.0/8"})",
         on(del(ip_rule), FakeFirewallBackend::output(1, "\nNo rules match the specified criteria.\n")),
         {{del(ip_rule)}},
         200,
         R"({"action":"unblocked","ip":"10.0.0.0/8","status":"ok"})"},
        {"a failed delete with empty streams ends in two blanks",
         Method::Post,
         "/api/firewall/unblock-ip",
         R"({"ip":"10.0.0.0/8"})",
         on(del(ip_rule), FakeFirewallBackend::output(1)),
         {{del(ip_rule)}},
         400,
         "unblock_ip failed: delete rule failed:  "},
        {"a delete whose tool cannot start",
         Method::Post,
         "/api/firewall/unblock-ip",
         R"({"ip":"10.0.0.0/8"})",
         [](const FirewallCommand&) { return FakeFirewallBackend::cannot_start(); },
         {{del(ip_rule)}},
         400,
         "unblock_ip failed: Failed to spawn netsh for delete"},
        {"block a program by its file name",
         Method::Post,
         "/api/firewall/block-program",
         R"({"exe_path":"C:\\Program Files\\App\\app.exe","reason":"x"})",
         nullptr,
         {{del(program_rule), add_program(program_rule, program)}},
         200,
         R"({"action":"blocked","exe_path":"C:\\Program Files\\App\\app.exe","status":"ok"})"},
        {"a failing program add reports standard error",
         Method::Post,
         "/api/firewall/block-program",
         R"({"exe_path":"C:\\Program Files\\App\\app.exe"})",
         on(add_program(program_rule, program), FakeFirewallBackend::output(1, "out", "denied")),
         {{del(program_rule), add_program(program_rule, program)}},
         400,
         "block_process failed: netsh block process failed: denied"},
        {"a bare root names the unknown program",
         Method::Post,
         "/api/firewall/unblock-program",
         R"({"exe_path":"C:\\"})",
         nullptr,
         {{del("Corvantide-Block-Program-unknown")}},
         200,
         R"({"action":"unblocked","exe_path":"C:\\","status":"ok"})"},
        {"delete all removes each listed rule and counts the list",
         Method::Post,
         "/api/firewall/delete-all",
         "",
         on(list_rules(), FakeFirewallBackend::output(0, two_rules)),
         {{list_rules()}, {del("Corvantide-Block-IP-198.18.0.9")}, {del("Corvantide-Manual")}},
         200,
         R"({"deleted":2,"status":"ok"})"},
        {"delete all with no rule",
         Method::Post,
         "/api/firewall/delete-all",
         "",
         nullptr,
         {{list_rules()}},
         200,
         R"({"deleted":0,"status":"ok"})"},
        {"delete all when the listing cannot start",
         Method::Post,
         "/api/firewall/delete-all",
         "",
         [](const FirewallCommand&) { return FakeFirewallBackend::cannot_start(); },
         {{list_rules()}},
         500,
         "delete_all failed: Failed to spawn powershell"},
        {"rules view with one rule as a bare object",
         Method::Get,
         "/api/firewall/rules",
         "",
         on(list_rules(), FakeFirewallBackend::output(0, R"({"DisplayName":"Corvantide-Block-IP-203.0.113.7"})")),
         {{list_rules()}},
         200,
         R"({"history":[],"os_rules":[{"action":"block","direction":"out","enabled":true,"name":"Corvantide-Block-IP-203.0.113.7","target_type":"ip","target_value":"203.0.113.7"}],"os_rules_count":1})"},
        {"rules view without the listing tool",
         Method::Get,
         "/api/firewall/rules",
         "",
         [](const FirewallCommand&) { return FakeFirewallBackend::cannot_start(); },
         {{list_rules()}},
         200,
         R"({"history":[],"os_rules":[],"os_rules_count":0})"},
        {"status reads the profiles, then counts the rules",
         Method::Get,
         "/api/firewall/status",
         "",
         [](const FirewallCommand& c) {
             if (c == profiles()) {
                 // Three entries show the defaults. The first lacks the actions, which read as
                 // Allow. The second lacks a name and becomes Unknown, with action 4 read as
                 // Block. The 7 is no object and becomes a disabled Unknown. One enabled profile
                 // is enough for enabled:true overall.
                 return FakeFirewallBackend::output(
                     0, R"([{"Name":"Domain","Enabled":false},{"Enabled":true,"DefaultOutboundAction":4},7])");
             }
             // A single rule arrives as a bare object instead of an array and has to count as one.
             return FakeFirewallBackend::output(0, R"({"DisplayName":"Corvantide-Manual"})");
         },
         {{profiles()}, {list_rules()}},
         200,
         R"({"corvantide_rules_count":1,"enabled":true,"profiles":[{"default_inbound":"Allow","default_outbound":"Allow","enabled":false,"name":"Domain"},{"default_inbound":"Allow","default_outbound":"Block","enabled":true,"name":"Unknown"},{"default_inbound":"Allow","default_outbound":"Allow","enabled":false,"name":"Unknown"}]})"},
        {"status when the profile query fails lists no rule",
         Method::Get,
         "/api/firewall/status",
         "",
         on(profiles(), FakeFirewallBackend::output(1)),
         {{profiles()}},
         200,
         R"({"corvantide_rules_count":0,"enabled":false,"profiles":[]})"},
        {"status falls back when only the rule count fails",
         Method::Get,
         "/api/firewall/status",
         "",
         [](const FirewallCommand& c) {
             // The profile query succeeds with an enabled profile, yet the answer must show none:
             // when the rule count cannot start, the profiles already read are dropped too.
             if (c == profiles()) return FakeFirewallBackend::output(0, R"({"Name":"Public","Enabled":true})");
             return FakeFirewallBackend::cannot_start();
         },
         {{profiles()}, {list_rules()}},
         200,
         R"({"corvantide_rules_count":0,"enabled":false,"profiles":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous case recorded, since the comparison below covers the full
        // list.
        backend->units.clear();
        backend->answer = c.answer;
        // Successful blocks of earlier cases leave rows, which would otherwise appear in the
        // history that the rules view cases expect to be empty.
        db.exec("DELETE FROM firewall_rules");
        const Response r = call(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer_body);
        EXPECT_EQ(backend->units, c.units);
    }
}

// Checks that validation comes before any side effect: no command is run and no row is written for
// a bad target.
TEST_F(FirewallHandlers, BadTargetsAreRefusedBeforeTheFirewallIsTouched) {
    struct Row {
        std::string path;
        std::string body;
        std::string answer;
    };
    // Takes the target twice, as JSON text with its quotes and as the decoded string, because the
    // error message repeats the decoded form. Block and unblock must refuse alike.
    auto ip_rows = [](const std::string& json_text, const std::string& as_sent) {
        return std::vector<Row>{
            {"/api/firewall/block-ip", R"({"ip":)" + json_text + "}", "block_ip failed: IP invalide: " + as_sent},
            {"/api/firewall/unblock-ip", R"({"ip":)" + json_text + "}", "unblock_ip failed: IP invalide: " + as_sent}};
    };
    std::vector<Row> rows;
    const std::string overlong(300, '1');
    // Groups of bad input: nothing before the slash, the /0 networks that would cover all
    // addresses, text or blanks around a valid address, and octets out of range. Then come
    // prefixes above 32 or 128 bits, malformed prefixes, zone suffixes, host names and overlong
    // strings.
    const std::vector<std::pair<std::string, std::string>> targets{
        {R"("")", ""},
        {R"("/")", "/"},
        {R"("0.0.0.0/0")", "0.0.0.0/0"},
        {R"("::/0")", "::/0"},
        {R"("1.2.3.4 ; flush ruleset")", "1.2.3.4 ; flush ruleset"},
        {R"("1.2.3.4\n")", "1.2.3.4\n"},
        {R"(" 1.2.3.4")", " 1.2.3.4"},
        {R"("999.1.1.1")", "999.1.1.1"},
        {R"("abc")", "abc"},
        {R"("1.2.3.4/33")", "1.2.3.4/33"},
        {R"("2001:db8::/129")", "2001:db8::/129"},
        {R"("1.2.3.4/")", "1.2.3.4/"},
        {R"("1.2.3.4/+8")", "1.2.3.4/+8"},
        {R"("1.2.3.4/8/8")", "1.2.3.4/8/8"},
        {R"("fe80::1%eth0")", "fe80::1%eth0"},
        {R"("fe80::1%25eth0/64")", "fe80::1%25eth0/64"},
        {R"("example.com")", "example.com"},
        {"\"" + overlong + "\"", overlong},
        {"\"1.2.3.4" + std::string(60, ' ') + "\"", "1.2.3.4" + std::string(60, ' ')},
    };
    for (const auto& [json_text, as_sent] : targets) {
        for (auto& r : ip_rows(json_text, as_sent)) rows.push_back(r);
    }
    for (const std::string path : {R"(C:\\a;b.exe)", R"(/usr/bin/a|b)", "", R"(a\nb)"}) {
        rows.push_back({"/api/firewall/block-program", R"({"exe_path":")" + path + "\"}", ""});
        rows.push_back({"/api/firewall/unblock-program", R"({"exe_path":")" + path + "\"}", ""});
    }
    // Contains just letters, so the length of 261 is the sole reason for a refusal.
    rows.push_back({"/api/firewall/block-program", R"({"exe_path":")" + std::string(261, 'a') + "\"}", ""});
    for (const auto& row : rows) {
        // Cut to 80 characters because some bodies hold several hundred.
        SCOPED_TRACE(row.path + " " + row.body.substr(0, 80));
        backend->units.clear();
        const Response r = call(Method::Post, row.path, row.body);
        EXPECT_EQ(r.status, 400);
        // An empty answer marks the program rows, where the message is searched for its fixed part
        // instead of being compared in full.
        if (!row.answer.empty()) {
            EXPECT_EQ(r.body, row.answer);
        } else {
            EXPECT_NE(r.body.find("Chemin d'exe invalide: "), std::string::npos) << r.body;
        }
        EXPECT_TRUE(backend->units.empty());
    }
    // Checked once after the loop, which covers all rows because nothing in between clears the
    // table.
    EXPECT_TRUE(db.rows("SELECT * FROM firewall_rules").empty());
}

TEST_F(FirewallHandlers, BookkeepingFollowsBlocksAndUnblocks) {
    ASSERT_EQ(call(Method::Post, "/api/firewall/block-ip", R"({"ip":"198.18.0.2","reason":"scan"})").status, 200);
    ASSERT_EQ(call(Method::Post, "/api/firewall/block-ip", R"({"ip":"198.18.0.2"})").status, 200);
    auto rows = db.rows("SELECT target_type, target_value, reason, applied_by, removed_at FROM firewall_rules");
    // Blocking the same address twice updates the one open row instead of adding another.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(db::testing::text(*rows[0].get("target_value")), "198.18.0.2");
    EXPECT_FALSE(rows[0].get("reason")->as_text());  // the second block has no reason
    EXPECT_EQ(db::testing::text(*rows[0].get("applied_by")), "api");
    EXPECT_FALSE(rows[0].get("removed_at")->as_text());

    // A failed add leaves the bookkeeping as it was.
    backend->answer = [](const FirewallCommand& c) {
        return c[3] == "add" ? FakeFirewallBackend::output(1) : FakeFirewallBackend::output(0);
    };
    EXPECT_EQ(call(Method::Post, "/api/firewall/block-ip", R"({"ip":"198.18.0.3"})").status, 400);
    backend->answer = nullptr;

    ASSERT_EQ(call(Method::Post, "/api/firewall/unblock-ip", R"({"ip":"198.18.0.2"})").status, 200);
    rows = db.rows("SELECT removed_at FROM firewall_rules");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].get("removed_at")->as_text());

    const Response view = call(Method::Get, "/api/firewall/rules");
    // The creation time varies, so the entry is checked from its start up to that time and from
    // its target to the closing bracket of the list.
    EXPECT_NE(view.body.find(R"("history":[{"action":"block","applied_by":"api","created_at":")"), std::string::npos)
        << view.body;
    EXPECT_NE(view.body.find(R"("target_type":"ip","target_value":"198.18.0.2"}])"), std::string::npos) << view.body;
}

TEST_F(FirewallHandlers, ProgramBlocksSayWhenThePlatformCannotEnforceThem) {
    // With this text set, the answer gains enforced:false and the text as enforcement, while the
    // status stays 200.
    backend->unenforced = "recorded only";
    const Response r = call(Method::Post, "/api/firewall/block-program", R"({"exe_path":"/usr/bin/curl"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(
        r.body,
        R"({"action":"blocked","enforced":false,"enforcement":"recorded only","exe_path":"/usr/bin/curl","status":"ok"})");
    // Two programs of one file name share the rule; both stay in the bookkeeping.
    EXPECT_EQ(call(Method::Post, "/api/firewall/block-program", R"({"exe_path":"/opt/x/curl"})").status, 200);
    // In the last unit, index 1 is the add after the delete, and argument 5 is the rule name.
    EXPECT_EQ(backend->units.back()[1][5], "name=Corvantide-Block-Program-curl");
    // The rows are told apart by full path, /usr/bin/curl and /opt/x/curl, although both lead to
    // the rule name ending in curl.
    EXPECT_EQ(db.rows("SELECT * FROM firewall_rules WHERE removed_at IS NULL").size(), 2u);
}

TEST_F(FirewallHandlers, PoliciesAndAlertResolution) {
    EXPECT_EQ(call(Method::Get, "/api/firewall/policies").body, R"({"policies":[]})");
    EXPECT_EQ(
        call(Method::Put, "/api/firewall/policies", R"({"process":"app","allowed":true,"allowed_ports":[80]})").status,
        200);
    // The array form is accepted here as well. It replaces the first policy for app, and the
    // repeated port 443 is kept twice.
    EXPECT_EQ(call(Method::Put, "/api/firewall/policies", R"(["app",false,[443,443]])").status, 200);
    const std::string policies = call(Method::Get, "/api/firewall/policies").body;
    EXPECT_TRUE(
        policies.starts_with(R"({"policies":[["app",{"allowed":false,"allowed_ports":[443,443],"created_at":")"))
        << policies;
    EXPECT_TRUE(policies.ends_with(R"(Z"}]]})")) << policies;
    // Names are keys as given: letter case counts and the empty name is one too.
    EXPECT_EQ(
        call(Method::Put, "/api/firewall/policies", R"({"process":"App","allowed":true,"allowed_ports":[]})").status,
        200);
    EXPECT_EQ(call(Method::Put, "/api/firewall/policies", R"({"process":"","allowed":true,"allowed_ports":[]})").status,
              200);
    // The keys are "app", "App" and the empty name; the second request for app added none.
    EXPECT_EQ(db::testing::await_on(db.io, manager->list_policies()).size(), 3u);
    // Port 70000 exceeds 65535, the largest u16. The error names the element's index and the
    // column of its last digit.
    EXPECT_EQ(
        call(Method::Put, "/api/firewall/policies", R"({"process":"app","allowed":true,"allowed_ports":[70000]})").body,
        "Failed to deserialize the JSON body into the target type: allowed_ports[0]: invalid value: integer "
        "`70000`, expected u16 at line 1 column 54");
    // The refused body asked for allowed:true, so finding false shows that the stored policy was
    // not touched.
    EXPECT_TRUE(call(Method::Get, "/api/firewall/policies").body.find(R"(["app",{"allowed":false,)") !=
                std::string::npos);

    {
        // The kind is left at its default, which the listing below shows as NewProcess. The second
        // alert is a copy that differs in id, process and kind.
        firewall::FirewallAlert a;
        a.id = "a1";
        a.process = "nc";
        a.dst_ip = "198.18.0.2";
        a.dst_port = 4444;
        a.message = "m";
        a.timestamp = core::SysNanos(std::chrono::seconds(1'700'000'000));
        a.timeout_secs = 30;
        firewall::FirewallAlert b = a;
        b.id = "a2";
        b.process = "curl";
        b.kind = models::FirewallAlertKind::HighUpload;
        boost::asio::io_context io;
        // The alerts are put straight into the manager's list. Manager and alerts are passed as
        // parameters because a coroutine keeps those in its own frame, while captures would live
        // in the closure object.
        db::testing::await_on(io,
                              [](std::shared_ptr<firewall::FirewallManager> m, firewall::FirewallAlert a1,
                                 firewall::FirewallAlert a2) -> boost::asio::awaitable<int> {
                                  // The write lock is held until the coroutine ends, so both
                                  // alerts appear together to other users of the list.
                                  auto guard = co_await m->alerts.write();
                                  guard->push_back(std::move(a1));
                                  guard->push_back(std::move(a2));
                                  co_return 0;
                              }(manager, a, b));
    }
    // Actions are case-sensitive: "Allow" is refused with 400, whereas an unknown alert id in the
    // next request is answered 200.
    EXPECT_EQ(call(Method::Post, "/api/firewall/resolve", R"({"alert_id":"a1","action":"Allow"})").status, 400);
    EXPECT_EQ(call(Method::Post, "/api/firewall/resolve", R"({"alert_id":"nope","action":"block"})").status, 200);
    // Neither request above may have resolved an alert, so both are still listed in order of
    // insertion. Second 1,700,000,000 of the Unix epoch is 2023-11-14T22:13:20Z.
    EXPECT_EQ(
        call(Method::Get, "/api/firewall/alerts").body,
        R"([{"id":"a1","kind":"NewProcess","process":"nc","exe_path":"","dst_ip":"198.18.0.2","dst_port":4444,"message":"m","timestamp":"2023-11-14T22:13:20Z","timeout_secs":30,"resolved":false,"decision":null},)"
        R"({"id":"a2","kind":"HighUpload","process":"curl","exe_path":"","dst_ip":"198.18.0.2","dst_port":4444,"message":"m","timestamp":"2023-11-14T22:13:20Z","timeout_secs":30,"resolved":false,"decision":null}])");

    const Response resolved = call(Method::Post, "/api/firewall/resolve",
                                   R"({"alert_id":"a1","action":"always_block"})");
    EXPECT_EQ(resolved.status, 200);
    EXPECT_EQ(resolved.body, "");
    EXPECT_EQ(call(Method::Post, "/api/firewall/resolve", R"({"alert_id":"a2","action":"block"})").status, 200);
    // Resolved alerts leave the listing, whether the decision was lasting or for one time.
    EXPECT_EQ(call(Method::Get, "/api/firewall/alerts").body, "[]");
    const std::string after = call(Method::Get, "/api/firewall/policies").body;
    // The lasting block became a policy for the process, with allowed:false and no ports.
    EXPECT_NE(after.find(R"(["nc",{"allowed":false,"allowed_ports":[],)"), std::string::npos) << after;
    EXPECT_EQ(after.find("curl"), std::string::npos) << after;  // a one-time decision stores no policy
    // The units are not cleared in this test, so this covers all its requests: neither policies
    // nor blocking decisions on alerts ran a command.
    EXPECT_TRUE(backend->units.empty());
}

}  // namespace
}  // namespace corvantide
