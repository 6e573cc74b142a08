/*
 * Makes libcurl easy handles, grows header lists and ties a stop flag to a running transfer. The
 * caller attaches the watch to a handle before starting the transfer; libcurl then polls
 * on_progress, which reads the flag.
 */
#include "notification/curl_support.hpp"

#include <mutex>

#include "platform/http_client.hpp"

namespace corvantide::notification {

namespace {

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* watch = static_cast<const StopWatch*>(user);
    // A non-zero result makes libcurl abort the transfer; a relaxed load is enough because the
    // flag guards no other data.
    return watch->stop != nullptr && watch->stop->load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

CurlHandle curl_handle() {
    // curl_easy_init would set the global state up lazily, which is not safe from several threads.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CurlHandle handle(curl_easy_init());
    if (handle) platform::open_sockets_close_on_exec(handle.get());
    return handle;
}

bool HeaderList::append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    // A failed append leaves the old list intact, so list_ still owns it and the destructor frees
    // it.
    if (next == nullptr) return false;
    list_ = next;
    return true;
}

void StopWatch::attach(CURL* c) {
    if (stop == nullptr) return;
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    // libcurl keeps this raw pointer, so the StopWatch must stay in place until the transfer ends.
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
}

std::string curl_error_text(CURLcode code, const char* error_buffer) {
    if (error_buffer != nullptr && error_buffer[0] != '\0') return error_buffer;
    return curl_easy_strerror(code);
}

}  // namespace corvantide::notification
