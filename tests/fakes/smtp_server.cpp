/*
 * Runs a Python mail server as a child process and turns the lines it prints into received
 * messages. The constructor builds the command line, starts a thread that stays with the child
 * until it ends, and blocks until a port is announced, the child ends or the wait times out.
 * Output arrives on a callback that cuts it into lines, stores the results under the mutex and
 * wakes waiters. The destructor asks the child to stop and joins the thread.
 */
#include "fakes/smtp_server.hpp"

#include <fmt/format.h>

#include "json/record.hpp"
#include "json/value.hpp"
#include "platform/child_process.hpp"

namespace corvantide::test {

namespace {

// A missing field and one that is not a string give the same empty result, so callers handle one
// case.
std::optional<std::string> text_of(const json::Value* v) {
    if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
    return *v->as_string();
}

}  // namespace

TestCertificate::TestCertificate() {
    auto r = platform::run_child({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                  "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout", key().string(),
                                  "-out", cert().string()});
    // `r` is tested first because it may hold an error instead of a result.
    ok_ = r && r->succeeded() && std::filesystem::exists(cert());
}

FakeSmtpServer::FakeSmtpServer(FakeSmtpOptions options, const TestCertificate& certificate) {
    std::vector<std::string> argv{"/usr/bin/python3", (source_dir() / "tests/fakes/smtp_server.py").string(), "--mode"};
    switch (options.mode) {
        case FakeSmtpOptions::Mode::Implicit: argv.push_back("implicit"); break;
        case FakeSmtpOptions::Mode::StartTls: argv.push_back("starttls"); break;
        case FakeSmtpOptions::Mode::Plain: argv.push_back("plain"); break;
        case FakeSmtpOptions::Mode::Silent: argv.push_back("silent"); break;
    }
    argv.insert(argv.end(), {"--cert", certificate.cert().string(), "--key", certificate.key().string()});
    if (!options.auth.empty()) argv.insert(argv.end(), {"--auth", options.auth});
    if (options.any_auth) argv.push_back("--any-auth");
    for (const auto& m : options.exclude_mechanisms) argv.insert(argv.end(), {"--exclude-mechanism", m});
    for (const auto& r : options.reject_rcpt) argv.insert(argv.end(), {"--reject-rcpt", r});

    // The thread owns `argv`, since the constructor may return while the child is still running.
    thread_ = std::thread([this, argv = std::move(argv)] {
        platform::ChildOptions child;
        child.timeout = std::chrono::hours(1);
        child.stop = stop_.get_token();
        child.on_output = [this](std::string_view piece) { on_output(piece); };
        auto result = platform::run_child(argv, child);
        std::lock_guard lock(mutex_);
        // Set however the child ended, so that neither the constructor nor `wait_messages` waits
        // on for a child that is gone.
        ended_ = true;
        // A child that ends after announcing its port is no start failure. The -1 stands for a
        // missing exit code.
        if (port_ == 0) {
            failure_ = result ? fmt::format("exit {}: {}", result->exit_code.value_or(-1), result->error_output)
                              : result.error().message();
        }
        changed_.notify_all();
    });

    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return port_ != 0 || ended_; })) {
        failure_ = "no port announced within 20 s";
    }
}

FakeSmtpServer::~FakeSmtpServer() {
    // Has to precede the join: the thread sits in `run_child`, and this request is what tells it
    // to finish early.
    stop_.request_stop();
    thread_.join();
}

std::string FakeSmtpServer::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void FakeSmtpServer::on_output(std::string_view piece) {
    std::lock_guard lock(mutex_);
    // A piece may stop in the middle of a line, so the rest waits here. "PORT 25" followed by
    // "25\n" yields nothing at first, then port 2525.
    pending_.append(piece);
    std::size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line.starts_with("PORT ")) {
            port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
            continue;
        }
        auto value = json::from_json<json::Value>(line);
        // Lines that do not parse as JSON are skipped, so other output does no harm to the
        // messages.
        if (!value) continue;
        ReceivedMail mail;
        mail.mail_from = text_of(value->find("mail_from")).value_or("");
        if (const auto* rcpts = value->find("rcpt_tos"); rcpts && rcpts->as_array()) {
            for (const auto& r : *rcpts->as_array())
                if (r.as_string()) mail.rcpt_tos.push_back(*r.as_string());
        }
        mail.data = text_of(value->find("data")).value_or("");
        mail.ehlo = text_of(value->find("ehlo")).value_or("");
        const auto* tls = value->find("tls");
        // Each test guards the next, so a missing or non-boolean field counts as false.
        mail.tls = tls && tls->as_bool() && *tls->as_bool();
        if (const auto* auth = value->find("auth"); auth && auth->as_object()) {
            mail.auth_mechanism = text_of(auth->find("mechanism"));
            mail.auth_login = text_of(auth->find("login"));
            mail.auth_password = text_of(auth->find("password"));
        }
        messages_.push_back(std::move(mail));
    }
    changed_.notify_all();
}

std::vector<ReceivedMail> FakeSmtpServer::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

bool FakeSmtpServer::wait_messages(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The wait also ends when the child does, so the count is checked again: with `n` 2, one
    // message and an ended child, this gives false without using up the timeout.
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= n || ended_; }) && messages_.size() >= n;
}

}  // namespace corvantide::test
