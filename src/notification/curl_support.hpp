#pragma once

// Small RAII pieces over libcurl shared by the webhook and the SMTP client.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace corvantide::notification {

struct CurlDeleter {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A new easy handle, libcurl's global state set up once first; null when libcurl cannot make one.
CurlHandle curl_handle();

class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list_); }

    bool append(const std::string& line);
    curl_slist* get() const noexcept { return list_; }

private:
    curl_slist* list_ = nullptr;
};

inline constexpr std::string_view kAbandoned = "abandoned: the notification worker is stopping";

// Ends a transfer early once `stop` turns true (libcurl asks at least once a second).
struct StopWatch {
    const std::atomic<bool>* stop = nullptr;
    void attach(CURL* c);
};

// The error buffer's text when libcurl filled it, else the code's description.
std::string curl_error_text(CURLcode code, const char* error_buffer);

}  // namespace corvantide::notification
