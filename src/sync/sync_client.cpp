/*
 * Builds the HTTP client and the sync client on top of it. HttpClient::build() initialises libcurl
 * once per process, then makes a share object that lets requests on different threads use one DNS
 * and TLS session cache; the client owns that object and frees it in its destructor.
 */
#include "sync/sync_client.hpp"

#include <curl/curl.h>

#include <mutex>

#include "core/env.hpp"

namespace corvantide::sync {

namespace {

std::once_flag g_curl_init;
CURLcode g_curl_init_code = CURLE_OK;

}  // namespace

core::Result<std::unique_ptr<HttpClient>> HttpClient::build(std::chrono::milliseconds total_timeout) {
    // call_once makes rival callers wait and the outcome is kept, so a failed initialisation is
    // reported by later builds too and not retried.
    std::call_once(g_curl_init, [] { g_curl_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (g_curl_init_code != CURLE_OK) return core::fail(curl_easy_strerror(g_curl_init_code));
    CURLSH* share = curl_share_init();
    if (share == nullptr) return core::fail("cannot create the connection cache");
    // Owned from here on, so the early return below also frees the share. libcurl keeps this heap
    // address as user data, and moving the unique_ptr does not change it.
    std::unique_ptr<HttpClient> client(new HttpClient(share, total_timeout));
    // Requests run on several blocking threads at once, so the shared caches need their locks.
    const bool ok =
        curl_share_setopt(share, CURLSHOPT_USERDATA, client.get()) == CURLSHE_OK &&
        curl_share_setopt(
            share, CURLSHOPT_LOCKFUNC,
            +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
                // The access kind is not consulted: shared and exclusive requests take the same
                // lock. Unlocking must compute the same slot.
                static_cast<HttpClient*>(user)->locks_[static_cast<std::size_t>(data) % kLockSlots].lock();
            }) == CURLSHE_OK &&
        curl_share_setopt(
            share, CURLSHOPT_UNLOCKFUNC,
            +[](CURL*, curl_lock_data data, void* user) {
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
    // The dereference below relies on this call not returning.
    if (!http) core::unrecoverable("HTTP client", http.error().message());
    return std::make_shared<SyncClient>(std::move(base_url), std::move(client_id), std::move(*http));
}

std::string sync_base_url_from_env() { return core::env_var("VPS_URL").value_or(std::string(kDefaultSyncServer)); }

}  // namespace corvantide::sync
