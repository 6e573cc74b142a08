/*
 * Posts one JSON body to a webhook and reduces the exchange to a WebhookOutcome. post_webhook
 * checks the URL and all headers before it creates a libcurl handle, then builds the header list,
 * runs the blocking transfer and classifies the result by HTTP status. The body callback and the
 * final check share an Exchange flag, which separates a deliberately cut answer from a genuine
 * transfer error.
 */
#include "notification/webhook.hpp"

#include <limits>
#include <memory>

#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "http/message.hpp"
#include "notification/curl_support.hpp"

namespace corvantide::notification {

namespace {

bool http_url(std::string_view text) {
    auto url = boost::urls::parse_absolute_uri(text);
    if (!url) return false;
    const auto scheme = url->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;
    return url->has_authority() && !url->encoded_host().empty();
}

// Tells post_webhook that a write error was caused by on_body itself.
struct Exchange {
    bool body_started = false;
};

std::size_t on_body(char*, std::size_t, std::size_t, void* user) {
    // The status is all that is wanted; refusing the first body byte ends the transfer there.
    static_cast<Exchange*>(user)->body_started = true;
    // Accepting fewer bytes than offered makes libcurl stop with CURLE_WRITE_ERROR, which
    // post_webhook expects.
    return 0;
}

}  // namespace

core::Result<WebhookClient> WebhookClient::build(std::chrono::milliseconds total_timeout) {
    // The upper bound protects the later cast to long, whose width depends on the platform.
    if (total_timeout.count() <= 0 || total_timeout.count() > std::numeric_limits<long>::max()) {
        return core::fail("HTTP client time-out out of range");
    }
    return WebhookClient(total_timeout);
}

bool valid_header_name(std::string_view name) noexcept {
    // The loop alone would accept an empty name.
    if (name.empty()) return false;
    for (char c : name)
        if (!http::is_tchar(c)) return false;
    return true;
}

bool valid_header_value(std::string_view value) noexcept {
    // Reading bytes as unsigned keeps those from 0x80 up, such as UTF-8 text, from looking
    // negative and being refused as control characters.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

std::string loggable_url(std::string_view text) {
    auto url = boost::urls::parse_uri(text);
    if (!url) return "<invalid URL>";
    std::string out = fmt::format("{}://{}", url->scheme(), std::string_view(url->encoded_host()));
    if (url->has_port()) out += fmt::format(":{}", std::string_view(url->port()));
    return out;
}

WebhookOutcome post_webhook(const WebhookClient& client, std::string_view url, const HeaderPairs& headers,
                            std::string_view body, const std::atomic<bool>* stop) {
    // Starts as Failed with status 0, so the early returns only have to fill in the error.
    WebhookOutcome outcome;
    if (!http_url(url)) {
        outcome.error = "the URL is not an absolute http or https URL";
        return outcome;
    }
    // Checked here, not left to libcurl: a CR or LF in a value would let it start a header of its own.
    for (std::size_t i = 0; i < headers.size(); ++i) {
        // The error gives the header's position counted from 1, not its text, which may hold a
        // secret.
        if (!valid_header_name(headers[i].first)) {
            outcome.error = fmt::format("invalid HTTP header name in header {}", i + 1);
            return outcome;
        }
        if (!valid_header_value(headers[i].second)) {
            outcome.error = fmt::format("invalid HTTP header value in header {}", i + 1);
            return outcome;
        }
    }

    auto curl = curl_handle();
    if (!curl) {
        outcome.error = "HTTP client could not be created";
        return outcome;
    }
    CURL* c = curl.get();

    HeaderList list;
    // `built` turns false at the first failed append and short-circuits the rest, so one check
    // after the loop covers the whole list.
    bool built = list.append("Content-Type: application/json");
    // libcurl would otherwise announce large bodies with "Expect: 100-continue" and wait for the
    // interim answer, which many receivers never send.
    built = built && list.append("Expect:");
    for (const auto& [name, value] : headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        built = built && list.append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!built) {
        outcome.error = "HTTP client could not build its headers";
        return outcome;
    }

    // A string_view need not end in a zero byte, and libcurl expects a C string.
    const std::string target(url);
    Exchange exchange;
    StopWatch watch{stop};
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (auto timeout = client.total_timeout())
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The explicit size lets the body be unterminated or contain zero bytes. libcurl does not copy
    // POSTFIELDS data, so `body` must stay valid until the transfer returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
    watch.attach(c);
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // An answer without a body ends in CURLE_OK; one with a body ends in the write error provoked
    // by on_body. Both count once a status has arrived, while a time-out stays Failed even if
    // headers had come in.
    if ((rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && exchange.body_started)) && status != 0) {
        outcome.status = static_cast<int>(status);
        // 204 is Delivered; 302, 404 and 500 are Status, the redirect included because it is not
        // followed.
        outcome.kind = status >= 200 && status <= 299 ? WebhookOutcome::Kind::Delivered : WebhookOutcome::Kind::Status;
        return outcome;
    }
    outcome.error = rc == CURLE_ABORTED_BY_CALLBACK ? std::string(kAbandoned) : curl_error_text(rc, error_buffer);
    return outcome;
}

}  // namespace corvantide::notification
