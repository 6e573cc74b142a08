#pragma once

// The e-mail of one alert: its subject and body texts, the mailbox parser for the sender and the
// recipients, and the RFC 5322 message handed to the SMTP client.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "models/threat_alert.hpp"

namespace corvantide::notification {

// "[Corvantide] CRITICAL/port_scan alert: 10.0.0.5 -> 10.0.0.9:22"
std::string email_subject(const models::AlertNotification& alert);
// Fourteen lines joined by "\n", none after the last.
std::string email_body(const models::AlertNotification& alert);

struct Mailbox {
    std::optional<std::string> name;  // display name, unquoted
    std::string user;
    std::string domain;

    std::string address() const { return user + "@" + domain; }
};

// One mailbox: "user@domain" or "Display Name <user@domain>". The error message is one of "Missing
// domain or user", "Unbalanced angle bracket", "Invalid email user", "Invalid email domain" and
// "Invalid input". A text holding two addresses is one invalid mailbox, never split.
core::Result<Mailbox> parse_mailbox(std::string_view text);

struct EmailMessage {
    std::string from_address;             // envelope sender
    std::vector<std::string> recipients;  // envelope recipients, in order
    std::string text;                     // headers and body, CRLF line endings, no final CRLF
};

// Date, From, To, Subject and the MIME headers, then the body. Header values lose their CR and LF;
// values outside printable ASCII become RFC 2047 encoded words; the body's line endings become CRLF
// and it is sent as 7bit when it is printable ASCII in lines of at most 998 bytes, else as
// quoted-printable. Fails without recipients.
core::Result<EmailMessage> build_email(const Mailbox& from, const std::vector<Mailbox>& to, std::string_view subject,
                                       std::string_view body, std::chrono::system_clock::time_point date);

// A DNS host name: dot-separated labels of letters, digits and inner hyphens.
bool is_host_name(std::string_view text) noexcept;

// "Wed, 16 Dec 2026 07:10:32 +0000"
std::string rfc5322_date(std::chrono::system_clock::time_point date);

}  // namespace corvantide::notification
