#pragma once

// One SMTP exchange through libcurl, for one e-mail: TLS always (implicit on the implicit-TLS port,
// STARTTLS required on every other), AUTH PLAIN or LOGIN only when a user name is set.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "notification/email_message.hpp"

namespace corvantide::notification {

struct SmtpServer {
    std::string host;
    std::uint16_t port = 587;
    std::optional<std::string> user;
    std::optional<std::string> password;
};

struct SmtpOptions {
    static constexpr std::uint16_t kImplicitTlsPort = 465;

    // Connecting, each answer of the server, and any stall while the message is sent.
    std::chrono::milliseconds operation_timeout{std::chrono::seconds(60)};
    std::uint16_t implicit_tls_port = kImplicitTlsPort;
    // Replaces the system's trust roots when set (tests with a certificate of their own).
    std::string ca_file;
    // The EHLO name; empty: the machine's host name, or [127.0.0.1] when it cannot be read.
    std::string hello_name;
    // Turning true ends the exchange early.
    const std::atomic<bool>* stop = nullptr;
};

enum class SmtpTls { Implicit, StartTls };
SmtpTls smtp_tls_mode(std::uint16_t port, const SmtpOptions& options) noexcept;

// The machine's host name when it is a valid DNS name, else "[127.0.0.1]".
std::string smtp_hello_name();

// Sends `message` to its envelope recipients; the error is the client's or the server's reason.
core::Status smtp_send(const SmtpServer& server, const EmailMessage& message, const SmtpOptions& options);

}  // namespace corvantide::notification
