#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.hpp"

namespace corvantide::test {

// A self-signed certificate for "localhost" (not for 127.0.0.1), made by openssl in a directory of its own.
class TestCertificate {
public:
    TestCertificate();
    bool ok() const { return ok_; }
    std::filesystem::path cert() const { return dir_.path() / "cert.pem"; }
    std::filesystem::path key() const { return dir_.path() / "key.pem"; }

private:
    TempDir dir_;
    bool ok_ = false;
};

struct ReceivedMail {
    std::string mail_from;
    std::vector<std::string> rcpt_tos;
    std::string data;  // what followed DATA, dot-unstuffed, CRLF line endings kept
    std::string ehlo;
    bool tls = false;
    std::optional<std::string> auth_mechanism;
    std::optional<std::string> auth_login;
    std::optional<std::string> auth_password;
};

struct FakeSmtpOptions {
    enum class Mode { Implicit, StartTls, Plain, Silent } mode = Mode::StartTls;
    std::string auth{};     // "user:password" required by the server; empty: no AUTH offered
    bool any_auth = false;  // AUTH offered, any credentials accepted, none required
    std::vector<std::string> exclude_mechanisms{};
    std::vector<std::string> reject_rcpt{};  // addresses answered 550
};

// Debian's aiosmtpd on 127.0.0.1 with an ephemeral port, run by /usr/bin/python3 for the object's life.
class FakeSmtpServer {
public:
    FakeSmtpServer(FakeSmtpOptions options, const TestCertificate& certificate);
    ~FakeSmtpServer();
    FakeSmtpServer(const FakeSmtpServer&) = delete;
    FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

    // 0 when the server did not start; `failure()` then says why.
    std::uint16_t port() const { return port_; }
    std::string failure() const;

    std::vector<ReceivedMail> messages() const;
    // Waits until `n` messages arrived or `timeout` passed; true when they did.
    bool wait_messages(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    void on_output(std::string_view piece);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string pending_;
    std::vector<ReceivedMail> messages_;
    std::uint16_t port_ = 0;
    bool ended_ = false;
    std::string failure_;
    std::stop_source stop_;
    std::thread thread_;
};

}  // namespace corvantide::test
