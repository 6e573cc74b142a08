/*
 * Sends e-mail with smtp_send to a fake server on this machine and checks both sides of the
 * exchange: the result the client returns and what the server recorded. The fixture makes one
 * certificate for the whole suite; each test starts its own server with it and derives matching
 * client options. Tables of cases cover the ways to encrypt and log in, then the exchanges that
 * must fail. Further tests cover the greeting name, a server that stays silent and the choice of
 * TLS mode by port.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/smtp_server.hpp"
#include "notification/email_message.hpp"
#include "notification/smtp_client.hpp"

namespace corvantide::notification {
namespace {

using namespace std::chrono_literals;
using test::FakeSmtpOptions;
using test::FakeSmtpServer;
using Mode = FakeSmtpOptions::Mode;

class SmtpClientTest : public ::testing::Test {
protected:
    // One certificate serves all the tests of the suite, so it is made once, before the first of
    // them, and not for each test.
    static void SetUpTestSuite() { certificate_ = std::make_unique<test::TestCertificate>(); }
    static void TearDownTestSuite() { certificate_.reset(); }

    // A fatal failure in SetUp keeps the test body from running, so the tests can use the
    // certificate without checking it.
    void SetUp() override { ASSERT_TRUE(certificate_->ok()) << "openssl could not make the test certificate"; }

    // A fatal assertion cannot be used in a function that returns a value, so a failed start is
    // noted here and the callers stop on port 0 themselves.
    std::unique_ptr<FakeSmtpServer> start(FakeSmtpOptions options) {
        auto server = std::make_unique<FakeSmtpServer>(std::move(options), *certificate_);
        EXPECT_NE(server->port(), 0) << "fake SMTP server did not start: " << server->failure();
        return server;
    }

    // The client options that suit a server made by start(): its certificate is trusted through
    // ca_file. For Implicit the server's own port is named as the implicit-TLS port, so the target
    // port matches it; for the other modes the usual constant stays.
    SmtpOptions options_for(const FakeSmtpServer& server, Mode mode) const {
        SmtpOptions o;
        o.operation_timeout = 10s;
        o.ca_file = certificate_->cert().string();
        o.hello_name = "agent.test";
        // The implicit-TLS port is 465 in service; a test server listens where the system puts it.
        o.implicit_tls_port = mode == Mode::Implicit ? server.port() : SmtpOptions::kImplicitTlsPort;
        return o;
    }

    static EmailMessage message() {
        // The inputs are fixed and valid, so the results are dereferenced without a check.
        auto from = *parse_mailbox("Corvantide <agent@example.org>");
        auto to = *parse_mailbox("soc@example.org");
        // Lines holding only "." or starting with one must arrive as they are, the message whole.
        return *build_email(from, {to}, "[Corvantide] CRITICAL/port_scan alert: 10.0.0.5 -> 10.0.0.9:22",
                            "first\n.\n.hidden\nlast", std::chrono::system_clock::time_point(1741944601s));
    }

    static std::unique_ptr<test::TestCertificate> certificate_;
};

std::unique_ptr<test::TestCertificate> SmtpClientTest::certificate_;

TEST_F(SmtpClientTest, DeliversOverImplicitTlsAndStartTlsWithTheRightAuthentication) {
    // One exchange that must succeed. login and secret are compared only when mechanism is set;
    // the cases without AUTH leave them empty.
    struct Case {
        const char* name;
        Mode mode;
        FakeSmtpOptions server;
        std::optional<std::string> user, password;
        std::optional<std::string> mechanism;  // none: no AUTH sent
        std::string login, secret;
    };
    const std::vector<Case> cases{
        {"implicit TLS, PLAIN offered",
         Mode::Implicit,
         {.mode = Mode::Implicit, .auth = "agent:pw"},
         "agent",
         "pw",
         "PLAIN",
         "agent",
         "pw"},
        {"STARTTLS, PLAIN and LOGIN offered",
         Mode::StartTls,
         {.mode = Mode::StartTls, .auth = "agent:pw"},
         "agent",
         "pw",
         "PLAIN",
         "agent",
         "pw"},
        {"STARTTLS, only LOGIN offered",
         Mode::StartTls,
         {.mode = Mode::StartTls, .auth = "agent:pw", .exclude_mechanisms = {"PLAIN"}},
         "agent",
         "pw",
         "LOGIN",
         "agent",
         "pw"},
        {"no user name: no AUTH though offered",
         Mode::StartTls,
         {.mode = Mode::StartTls, .any_auth = true},
         std::nullopt,
         "unused",
         std::nullopt,
         "",
         ""},
        {"user name without password",
         Mode::StartTls,
         {.mode = Mode::StartTls, .any_auth = true},
         "agent",
         std::nullopt,
         "PLAIN",
         "agent",
         ""},
        {"relay without AUTH",
         Mode::StartTls,
         {.mode = Mode::StartTls},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "",
         ""},
        // libcurl authenticates only with a server that offers AUTH; the exchange is still TLS-only.
        {"user name, server offers no AUTH",
         Mode::StartTls,
         {.mode = Mode::StartTls},
         "agent",
         "pw",
         std::nullopt,
         "",
         ""},
    };
    // One message for all the cases, so each delivery is compared with the same text.
    const EmailMessage m = message();
    for (const auto& c : cases) {
        // A new server for each case, so messages() holds nothing from the case before.
        auto server = start(c.server);
        ASSERT_NE(server->port(), 0) << c.name;
        SmtpServer target{"localhost", server->port(), c.user, c.password};
        auto sent = smtp_send(target, m, options_for(*server, c.mode));
        ASSERT_TRUE(sent) << c.name << ": " << sent.error().message();
        // Waits for the server to record the message, since the at(0) below needs it to be there.
        ASSERT_TRUE(server->wait_messages(1, 10s)) << c.name;
        const auto mail = server->messages().at(0);
        // The line break before the closing dot of SMTP belongs to the data, hence the extra CRLF.
        // The client doubles a leading dot for the journey and the server removes it again, so
        // ".hidden" must come out as ".hidden".
        EXPECT_EQ(mail.data, m.text + "\r\n") << c.name;
        EXPECT_EQ(mail.mail_from, "agent@example.org") << c.name;
        EXPECT_EQ(mail.rcpt_tos, std::vector<std::string>{"soc@example.org"}) << c.name;
        EXPECT_TRUE(mail.tls) << c.name;
        EXPECT_EQ(mail.ehlo, "agent.test") << c.name;
        // Both sides are optional: an empty mechanism here means that the server must have seen no
        // AUTH, even where it offered one.
        EXPECT_EQ(mail.auth_mechanism, c.mechanism) << c.name;
        if (c.mechanism) {
            EXPECT_EQ(mail.auth_login, c.login) << c.name;
            EXPECT_EQ(mail.auth_password, c.secret) << c.name;
        }
    }
}

TEST_F(SmtpClientTest, GreetsWithTheMachineNameByDefault) {
    auto server = start({.mode = Mode::StartTls});
    ASSERT_NE(server->port(), 0);
    auto options = options_for(*server, Mode::StartTls);
    // With an empty name the client must greet with what smtp_hello_name() returns, not with an
    // empty EHLO.
    options.hello_name.clear();
    ASSERT_TRUE(smtp_send({"localhost", server->port(), {}, {}}, message(), options));
    ASSERT_TRUE(server->wait_messages(1, 10s));
    EXPECT_EQ(server->messages()[0].ehlo, smtp_hello_name());
}

TEST_F(SmtpClientTest, RefusedExchangesFailWithAReasonAndDeliverNothing) {
    // One exchange that must fail. The defaults describe a client that trusts the certificate and
    // connects to "localhost" without a user name, so a case lists just what it changes.
    struct Case {
        const char* name;
        FakeSmtpOptions server;
        Mode client_mode;
        bool trust = true;
        std::string host = "localhost";
        std::optional<std::string> user{};
    };
    const std::vector<Case> cases{
        {"server without TLS: never plain text", {.mode = Mode::Plain}, Mode::StartTls},
        {"implicit TLS against a STARTTLS server", {.mode = Mode::StartTls}, Mode::Implicit},
        {"certificate not trusted", {.mode = Mode::StartTls}, Mode::StartTls, false},
        {"address not in the certificate", {.mode = Mode::StartTls}, Mode::StartTls, true, "127.0.0.1"},
        {"wrong password", {.mode = Mode::StartTls, .auth = "agent:right"}, Mode::StartTls, true, "localhost", "agent"},
        {"neither PLAIN nor LOGIN offered",
         {.mode = Mode::StartTls, .auth = "agent:pw", .exclude_mechanisms = {"PLAIN", "LOGIN"}},
         Mode::StartTls,
         true,
         "localhost",
         "agent"},
        {"recipient refused", {.mode = Mode::StartTls, .reject_rcpt = {"soc@example.org"}}, Mode::StartTls},
        {"host text that would change the URL", {.mode = Mode::StartTls}, Mode::StartTls, true, "localhost/evil@x"},
    };
    for (const auto& c : cases) {
        auto server = start(c.server);
        ASSERT_NE(server->port(), 0) << c.name;
        auto options = options_for(*server, c.client_mode);
        // Without the CA file nothing vouches for the test certificate, so verification must fail.
        if (!c.trust) options.ca_file.clear();
        // The same password goes along in each case, even without a user name, so the search for
        // it in the error text means something throughout. For "wrong password" the server expects
        // "right" and gets this one.
        auto sent = smtp_send({c.host, server->port(), c.user, std::string("pw-S3cr3t")}, message(), options);
        ASSERT_FALSE(sent) << c.name;
        EXPECT_FALSE(sent.error().message().empty()) << c.name;
        EXPECT_EQ(sent.error().message().find("pw-S3cr3t"), std::string::npos) << c.name << ": the password leaked";
        // An error alone is not enough: the server must not have accepted a message either.
        EXPECT_TRUE(server->messages().empty()) << c.name;
    }
}

TEST_F(SmtpClientTest, AServerThatNeverSpeaksEndsAtTheOperationTimeOut) {
    // The server takes the connection but sends no greeting, so the client is left waiting for the
    // first line of the exchange.
    auto server = start({.mode = Mode::Silent});
    ASSERT_NE(server->port(), 0);
    auto options = options_for(*server, Mode::StartTls);
    options.operation_timeout = 1s;
    const auto start_time = std::chrono::steady_clock::now();
    auto sent = smtp_send({"localhost", server->port(), {}, {}}, message(), options);
    const auto took = std::chrono::steady_clock::now() - start_time;
    ASSERT_FALSE(sent);
    // The time-out is 1 s; the wide margin up to 30 s keeps a slow machine from failing the test.
    EXPECT_LT(took, 30s) << "bounded by the time-out, not by the server";
}

// With default options 465 means TLS from the first byte. The other ports checked, 25 included,
// get STARTTLS and not plain text.
TEST(SmtpTlsMode, ImplicitOnlyOnTheImplicitPort) {
    SmtpOptions o;
    EXPECT_EQ(smtp_tls_mode(465, o), SmtpTls::Implicit);
    EXPECT_EQ(smtp_tls_mode(587, o), SmtpTls::StartTls);
    EXPECT_EQ(smtp_tls_mode(25, o), SmtpTls::StartTls);
}

}  // namespace
}  // namespace corvantide::notification
