/*
 * Turns one e-mail into one blocking libcurl transfer. smtp_send first rejects an unusable host or
 * port, then picks the TLS mode from the port, builds the URL with the greeting name in its path,
 * and hands libcurl the envelope, the optional login and a read callback that feeds it the message
 * text. The strings, the recipient list and the upload cursor are locals that must outlive
 * curl_easy_perform, which runs while they are still in scope.
 */
#include "notification/smtp_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

#include "notification/curl_support.hpp"
#include "platform/ip_address.hpp"

namespace corvantide::notification {

namespace {

// The part of the message not yet handed to libcurl. It is a view, so the message text must stay
// unchanged until the transfer ends.
struct Upload {
    std::string_view rest;
};

// libcurl calls this repeatedly. A 10-byte text read through a 4-byte buffer gives 4, 4, 2 and
// then 0, and that 0 is what tells libcurl the upload is complete.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, upload->rest.size());
    std::memcpy(buffer, upload->rest.data(), n);
    upload->rest.remove_prefix(n);
    return n;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// The host as it goes into the URL, or nothing when it is neither a DNS name nor an IP address: the
// text must not be able to add a path, credentials or a port of its own.
std::optional<std::string> url_host(std::string_view host) {
    if (is_host_name(host)) return std::string(host);
    std::string_view bare = host;
    // Brackets are removed before parsing and put back only for IPv6, so an IPv6 address written
    // with or without them ends up with exactly one pair.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    auto ip = platform::IpAddress::parse(bare);
    if (!ip) return std::nullopt;
    return ip->is_v4() ? ip->text() : "[" + ip->text() + "]";
}

// Rounds up, since truncation would shorten the limit: 1500 ms gives 2. The lower bound of 1
// matters because libcurl reads 0 as "no limit" or "use the default".
long whole_seconds(std::chrono::milliseconds ms) {
    const auto s = (ms.count() + 999) / 1000;
    return static_cast<long>(std::clamp<long long>(s, 1, LONG_MAX));
}

}  // namespace

SmtpTls smtp_tls_mode(std::uint16_t port, const SmtpOptions& options) noexcept {
    return port == options.implicit_tls_port ? SmtpTls::Implicit : SmtpTls::StartTls;
}

std::string smtp_hello_name() {
    // The zeroed array and the length one short of its size keep a terminator in place even when
    // gethostname truncates the name.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && is_host_name(name)) return name;
    return "[127.0.0.1]";
}

core::Status smtp_send(const SmtpServer& server, const EmailMessage& message, const SmtpOptions& options) {
    const auto host = url_host(server.host);
    if (!host) return core::fail("the mail server is neither a host name nor an IP address");
    if (server.port == 0) return core::fail("the mail server port 0 cannot be connected to");

    auto curl = curl_handle();
    if (!curl) return core::fail("SMTP client could not be created");
    CURL* c = curl.get();

    const SmtpTls tls = smtp_tls_mode(server.port, options);
    const std::string hello = options.hello_name.empty() ? smtp_hello_name() : options.hello_name;
    // libcurl greets with the URL's path as the EHLO name.
    const std::string url = fmt::format("{}://{}:{}/{}", tls == SmtpTls::Implicit ? "smtps" : "smtp", *host,
                                        server.port, percent_encode(hello));
    const std::string from = fmt::format("<{}>", message.from_address);

    HeaderList recipients;
    for (const auto& r : message.recipients) {
        if (!recipients.append(fmt::format("<{}>", r))) return core::fail("SMTP client could not list the recipients");
    }

    Upload upload{message.text};
    StopWatch watch{options.stop};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Sends may run on several threads, and libcurl's time-outs must not rely on process-wide
    // signals there.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Never plain text: on the STARTTLS ports the upgrade is required, not attempted.
    if (tls == SmtpTls::StartTls) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
    // Without a user name no credentials are set; with a user but no password, an empty password
    // is used.
    if (server.user) {
        curl_easy_setopt(c, CURLOPT_USERNAME, server.user->c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, server.password ? server.password->c_str() : "");
        curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
    }
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.text.size()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.operation_timeout.count()));
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, whole_seconds(options.operation_timeout));
    // Together with the next option this aborts a transfer averaging under 1 byte per second for
    // the whole period, so a long message that keeps moving is not cut off.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, whole_seconds(options.operation_timeout));
    watch.attach(c);
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);

    const CURLcode rc = curl_easy_perform(c);
    // Told apart from real failures, so that a send ended through the stop flag reports the fixed
    // abandoned text instead of a libcurl error.
    if (rc == CURLE_ABORTED_BY_CALLBACK) return core::fail(std::string(kAbandoned));
    if (rc != CURLE_OK) return core::fail(curl_error_text(rc, error_buffer));
    return {};
}

}  // namespace corvantide::notification
