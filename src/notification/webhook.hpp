#pragma once

// The webhook request of one alert: a JSON POST with the user's headers, sent through libcurl.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace corvantide::notification {

// The settings every webhook request is sent with. Default-built it leaves libcurl's defaults alone,
// which set no total time-out.
class WebhookClient {
public:
    static constexpr std::chrono::seconds kTotalTimeout{10};

    WebhookClient() = default;
    // A client whose requests end after `total_timeout` in all; refused for a time-out that is not
    // positive or that libcurl cannot take in milliseconds.
    static core::Result<WebhookClient> build(std::chrono::milliseconds total_timeout);

    // None: no limit.
    std::optional<std::chrono::milliseconds> total_timeout() const noexcept { return total_timeout_; }

private:
    explicit WebhookClient(std::chrono::milliseconds total_timeout) : total_timeout_(total_timeout) {}
    std::optional<std::chrono::milliseconds> total_timeout_;
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// An HTTP token: one or more of the characters RFC 9110 allows in a field name.
bool valid_header_name(std::string_view name) noexcept;
// No control character other than horizontal tab, and no DEL.
bool valid_header_value(std::string_view value) noexcept;

// What a log line may show of a webhook URL: "scheme://host[:port]". Paths, queries and user
// information often carry the hook's secret token. "<invalid URL>" when the text is no URL.
std::string loggable_url(std::string_view url);

struct WebhookOutcome {
    enum class Kind { Delivered, Status, Failed } kind = Kind::Failed;
    int status = 0;     // Delivered and Status
    std::string error;  // Failed: why, without the URL's path or any header value
};

// POSTs `body` as application/json to an absolute http(s) URL, adding `headers` in order after
// Content-Type; redirects are not followed and the answer's body is not read. Blocks for up to the
// client's time-out; `stop`, when it turns true, ends the request early.
WebhookOutcome post_webhook(const WebhookClient& client, std::string_view url, const HeaderPairs& headers,
                            std::string_view body, const std::atomic<bool>* stop = nullptr);

}  // namespace corvantide::notification
