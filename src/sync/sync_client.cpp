#include "sync/sync_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

namespace corvantide::sync {

namespace {

std::once_flag g_curl_init;
CURLcode g_curl_init_code = CURLE_OK;

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        const bool overlong = (n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

core::Result<std::shared_ptr<HttpClient>> HttpClient::build(std::chrono::milliseconds total_timeout) {
    std::call_once(g_curl_init, [] { g_curl_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (g_curl_init_code != CURLE_OK) return core::fail(curl_easy_strerror(g_curl_init_code));
    CURLSH* share = curl_share_init();
    if (share == nullptr) return core::fail("cannot create the connection cache");
    std::shared_ptr<HttpClient> client(new HttpClient(share, total_timeout));
    // Requests run on several blocking threads at once, so the shared caches need their locks.
    const bool ok =
        curl_share_setopt(share, CURLSHOPT_USERDATA, client.get()) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
            static_cast<HttpClient*>(user)->locks_[static_cast<std::size_t>(data) % kLockSlots].lock();
        }) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
            static_cast<HttpClient*>(user)->locks_[static_cast<std::size_t>(data) % kLockSlots].unlock();
        }) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) return core::fail("cannot set up the connection cache");
    return client;
}

HttpClient::~HttpClient() { curl_share_cleanup(static_cast<CURLSH*>(share_)); }

std::shared_ptr<SyncClient> SyncClient::create(std::string base_url, std::string client_id) {
    auto http = HttpClient::build(std::chrono::seconds(30));
    if (!http) core::unrecoverable("HTTP client", http.error().message());
    return std::make_shared<SyncClient>(std::move(base_url), std::move(client_id), std::move(*http));
}

std::string sync_base_url_from_env() {
    const char* v = std::getenv("VPS_URL");
    if (v != nullptr && valid_utf8(v)) return std::string(v);
    return std::string(kDefaultSyncServer);
}

}  // namespace corvantide::sync
