/*
 * Checks how an alert becomes a mail: its subject and body text, the parsing of configured
 * addresses, and the finished message with headers and encoding. Body text is composed with plain
 * line feeds, and build_email turns them into CRLF and picks an encoding that keeps lines short
 * and ASCII. Some tests pass in line breaks and header-like text to show that they can't add
 * headers. A fixed date makes whole messages comparable.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notification/email_message.hpp"
#include "notification/notification_test_util.hpp"

namespace corvantide::notification {
namespace {

using testing::sample_alert;

TEST(EmailText, SubjectAndBodyOfAnAlertWithoutOptionalTexts) {
    const auto alert = sample_alert();
    EXPECT_EQ(email_subject(alert), "[Corvantide] CRITICAL/port_scan alert: 10.0.0.5 -> 10.0.0.9:22");
    // The body uses bare line feeds and has no line end after its last line. Missing texts read
    // N/A, so the number and order of the lines don't depend on the alert.
    EXPECT_EQ(email_body(alert),
              "Corvantide Security Alert\n"
              "\n"
              "Severity: CRITICAL\n"
              "Category: port_scan\n"
              "Threat: N/A\n"
              "Source IP: 10.0.0.5\n"
              "Destination: 10.0.0.9:22 (TCP)\n"
              "Process: sshd\n"
              "Anomaly Score: 90\n"
              "Country: N/A\n"
              "VPN: No (N/A)\n"
              "Timestamp: 2025-03-14T09:30:01+00:00\n"
              "\n"
              "-- Corvantide Agent");
}

TEST(EmailText, OptionalTextsAndVpnFlagFillTheirLines) {
    auto alert = sample_alert();
    alert.threat_name = "Port scan (25 ports)";
    alert.country_code = "NL";
    alert.is_vpn = true;
    alert.vpn_provider = "ExampleVPN";
    // A negative score is printed with its sign, not clamped to zero.
    alert.anomaly_score = -3;
    const std::string body = email_body(alert);
    EXPECT_NE(body.find("\nThreat: Port scan (25 ports)\n"), std::string::npos);
    EXPECT_NE(body.find("\nCountry: NL\n"), std::string::npos);
    EXPECT_NE(body.find("\nVPN: Yes (ExampleVPN)\n"), std::string::npos);
    EXPECT_NE(body.find("\nAnomaly Score: -3\n"), std::string::npos);
}

TEST(Mailbox, ParseTable) {
    struct Case {
        const char* text;
        const char* address;  // null: refused
        const char* name;     // display name, or null
        const char* reason;
    };
    // An accepted row gives the address and the display name, or null for no name; a refused row
    // gives only the reason. Quotes around a display name are removed, but quotes in the address
    // are part of it and stay. Brackets without a name before them give no name, not an empty one.
    const std::vector<Case> cases{
        {"soc@example.org", "soc@example.org", nullptr, nullptr},
        {"  soc@example.org  ", "soc@example.org", nullptr, nullptr},
        {"SOC Team <soc@example.org>", "soc@example.org", "SOC Team", nullptr},
        {"\"Doe, Jane\" <jane@example.org>", "jane@example.org", "Doe, Jane", nullptr},
        {"<soc@example.org>", "soc@example.org", nullptr, nullptr},
        {"first.last+tag@mail.example.org", "first.last+tag@mail.example.org", nullptr, nullptr},
        {"\"odd user\"@example.org", "\"odd user\"@example.org", nullptr, nullptr},
        {"root@localhost", "root@localhost", nullptr, nullptr},
        {"ops@[192.0.2.1]", "ops@[192.0.2.1]", nullptr, nullptr},
        {"ops@[IPv6:2001:db8::1]", "ops@[IPv6:2001:db8::1]", nullptr, nullptr},
        {"no-at-sign", nullptr, nullptr, "Missing domain or user"},
        {"@example.org", nullptr, nullptr, "Missing domain or user"},
        {"soc@", nullptr, nullptr, "Missing domain or user"},
        {"", nullptr, nullptr, "Missing domain or user"},
        {"SOC <soc@example.org", nullptr, nullptr, "Unbalanced angle bracket"},
        {"SOC soc@example.org>", nullptr, nullptr, "Unbalanced angle bracket"},
        {"<<soc@example.org>>", nullptr, nullptr, "Unbalanced angle bracket"},
        {"a..b@example.org", nullptr, nullptr, "Invalid email user"},
        {"a b@example.org", nullptr, nullptr, "Invalid email user"},
        // Two addresses in one entry are one text that is no mailbox, never split.
        {"a@example.org, b@example.org", nullptr, nullptr, "Invalid email user"},
        {"soc@exa mple.org", nullptr, nullptr, "Invalid email domain"},
        {"soc@-bad.example", nullptr, nullptr, "Invalid email domain"},
        {"soc@[300.1.1.1]", nullptr, nullptr, "Invalid email domain"},
        {"soc@example.org\r\nBcc: victim@example.net", nullptr, nullptr, "Invalid input"},
        {"SOC <soc@example.org> trailing", nullptr, nullptr, "Invalid input"},
    };
    for (const auto& c : cases) {
        auto r = parse_mailbox(c.text);
        if (c.address) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message();
            EXPECT_EQ(r->address(), c.address) << c.text;
            if (c.name) {
                // Wrapping the expected text in an optional makes a missing name fail the
                // comparison instead of being read.
                EXPECT_EQ(r->name, std::optional<std::string>(c.name)) << c.text;
            } else {
                EXPECT_FALSE(r->name) << c.text;
            }
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message(), c.reason) << c.text;
        }
    }
}

// Takes the value without a check, so it may be used only with text that parses.
Mailbox box(const char* text) { return *parse_mailbox(text); }

const auto kDate = std::chrono::system_clock::time_point(std::chrono::seconds(1741944601));  // Fri 14 Mar 2025 09:30:01

TEST(EmailMessage, PlainAsciiMessageHasTheHeadersAndACrlfBody) {
    // The text is ASCII and its lines are short, so it goes out as 7bit, unchanged but for the
    // line ends. The line with a single dot is not doubled here, as that escape belongs to the
    // SMTP transfer and not to the message. The last line gets no line end.
    auto m = build_email(box("Corvantide <agent@example.org>"),
                         {box("soc@example.org"), box("Jane Doe <jane@example.org>")},
                         "[Corvantide] HIGH/flood alert: 1.2.3.4 -> 5.6.7.8:80", "line one\n.\nlast", kDate);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->from_address, "agent@example.org");
    EXPECT_EQ(m->recipients, (std::vector<std::string>{"soc@example.org", "jane@example.org"}));
    EXPECT_EQ(m->text,
              "Date: Fri, 14 Mar 2025 09:30:01 +0000\r\n"
              "From: Corvantide <agent@example.org>\r\n"
              "To: soc@example.org, Jane Doe <jane@example.org>\r\n"
              "Subject: [Corvantide] HIGH/flood alert: 1.2.3.4 -> 5.6.7.8:80\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              "line one\r\n.\r\nlast");
}

TEST(EmailMessage, OutsideTextCannotAddHeadersOrEndTheBody) {
    // A threat name from a feed with bare CR and LF: the header stays one line, the body's line
    // ends all become CRLF.
    const Mailbox from{"Eve\r\nBcc: x@example.net", "agent", "example.org"};
    auto m = build_email(from, {box("soc@example.org")}, "alert\r\nBcc: victim@example.net", "a\rb\r\n.\r\nc\n", kDate);
    ASSERT_TRUE(m) << m.error().message();
    const auto head_end = m->text.find("\r\n\r\n");
    const std::string head = m->text.substr(0, head_end);
    EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos) << head;
    // CR and LF are removed, not replaced by a space, so the words run together as "alertBcc:" and
    // stay inside the subject line.
    EXPECT_NE(head.find("\r\nSubject: alertBcc: victim@example.net\r\n"), std::string::npos) << head;
    // The display name is put in quotes, as it now holds a colon and an at sign, which a bare name
    // may not contain.
    EXPECT_NE(head.find("\r\nFrom: \"EveBcc: x@example.net\" <agent@example.org>\r\n"), std::string::npos) << head;
    // A lone CR and a lone LF each become one CRLF, while an existing CRLF stays a single line end
    // and is not doubled.
    EXPECT_EQ(m->text.substr(head_end + 4), "a\r\nb\r\n.\r\nc\r\n");
}

TEST(EmailMessage, LongOrNonAsciiTextsAreEncoded) {
    const std::string long_line(1 << 20, 'x');
    auto m = build_email(box("agent@example.org"), {box("Zoë <soc@example.org>")}, "Überwachung ✓",
                         "Threat: " + long_line + "\nnaïve =", kDate);
    ASSERT_TRUE(m) << m.error().message();
    const auto head_end = m->text.find("\r\n\r\n");
    const std::string head = m->text.substr(0, head_end);
    EXPECT_NE(head.find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);
    // The encoded word is the Base64 of the UTF-8 bytes: Zoë is 5A 6F C3 AB, which gives Wm/Dqw==.
    // Only the name is encoded; the address stays readable for mail servers.
    EXPECT_NE(head.find("To: =?utf-8?b?Wm/Dqw==?= <soc@example.org>"), std::string::npos) << head;
    EXPECT_NE(head.find("Subject: =?utf-8?b?w5xiZXJ3YWNodW5nIOKckw==?="), std::string::npos) << head;
    // Every line of the message stays within the 998-byte limit and is ASCII.
    std::size_t start = 0;
    // Steps from one CRLF to the next. The last line has none, so its end is the end of the text,
    // and the step of 2 then goes past the size and stops the loop.
    while (start < m->text.size()) {
        std::size_t end = m->text.find("\r\n", start);
        if (end == std::string::npos) end = m->text.size();
        ASSERT_LE(end - start, 998u);
        start = end + 2;
    }
    // The unsigned type matters: where char is signed, a byte of 0x80 or above would be negative
    // and pass the comparison.
    for (unsigned char c : m->text) ASSERT_LT(c, 0x80);
    // The letter ï becomes its two UTF-8 bytes, =C3=AF. The equals sign must be written as =3D,
    // since it starts an escape in this encoding.
    EXPECT_TRUE(m->text.ends_with("\r\nna=C3=AFve =3D"));
}

TEST(EmailMessage, LongAsciiSubjectFoldsAtSpacesAndUnfoldsToItself) {
    const std::string subject =
        "[Corvantide] CRITICAL/lateral_movement alert: 2001:db8:aaaa:bbbb:cccc:dddd:eeee:1 -> "
        "2001:db8:aaaa:bbbb:cccc:dddd:eeee:2:445";
    auto m = build_email(box("agent@example.org"), {box("soc@example.org")}, subject, "b", kDate);
    ASSERT_TRUE(m);
    // The offset of 2 skips the line end before the header. The slice stops before the one that
    // leads to MIME-Version, so the CRLFs left in it are folds.
    const auto start = m->text.find("\r\nSubject: ") + 2;
    const auto end = m->text.find("\r\nMIME-Version:");
    std::string header = m->text.substr(start, end - start);
    EXPECT_NE(header.find("\r\n "), std::string::npos) << "folded";
    // Unfolding removes the line ends and keeps the space after each. Getting the exact subject
    // back shows that the folds used its own spaces and added none.
    for (std::size_t at; (at = header.find("\r\n")) != std::string::npos;) header.erase(at, 2);
    EXPECT_EQ(header, "Subject: " + subject);
}

TEST(EmailMessage, NoRecipientNoMessage) {
    auto m = build_email(box("agent@example.org"), {}, "s", "b", kDate);
    ASSERT_FALSE(m);
    // The delivery log shows this same reason when none of the configured recipients is a mailbox.
    EXPECT_EQ(m.error().message(), "missing destination address");
}

}  // namespace
}  // namespace corvantide::notification
