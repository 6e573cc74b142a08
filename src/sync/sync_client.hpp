#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvantide::sync {

// The HTTP client of the sync exchange: libcurl with a shared connection cache, every request
// bounded by a total time-out. Certificate checks stay at libcurl's defaults (on).
class HttpClient {
public:
    static core::Result<std::unique_ptr<HttpClient>> build(std::chrono::milliseconds total_timeout);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    std::chrono::milliseconds total_timeout() const noexcept { return timeout_; }
    // The libcurl share handle (CURLSH*) that requests attach to.
    void* share_handle() const noexcept { return share_; }

private:
    HttpClient(void* share, std::chrono::milliseconds timeout) : share_(share), timeout_(timeout) {}
    static constexpr std::size_t kLockSlots = 8;
    void* share_;
    std::chrono::milliseconds timeout_;
    std::array<std::mutex, kLockSlots> locks_;
};

// Built-in sync server, used when VPS_URL is not set: an https URL without path or trailing "/".
// A reserved name that never resolves: a deployment sets VPS_URL to its own server, and nothing of the
// user's is sent to a host nobody chose.
inline constexpr std::string_view kDefaultSyncServer = "https://sync.corvantide.invalid";

// The sync server's base URL: VPS_URL unchanged when it is set and valid UTF-8 (empty included),
// else the built-in default.
std::string sync_base_url_from_env();

class SyncClient {
public:
    // The client with an HTTP client whose requests time out after 30 s in all; a client that
    // cannot be built stops the program ("HTTP client" and the cause, exit status 101).
    static std::shared_ptr<SyncClient> create(std::string base_url, std::string client_id);

    // `ca_file` adds a trusted certificate bundle to the system's roots (tests with their own server).
    SyncClient(std::string base_url, std::string client_id, std::unique_ptr<HttpClient> http, std::string ca_file = {})
        : base_url_(std::move(base_url)),
          client_id_(std::move(client_id)),
          http_(std::move(http)),
          ca_file_(std::move(ca_file)) {}

    const std::string& base_url() const noexcept { return base_url_; }
    const std::string& client_id() const noexcept { return client_id_; }
    const std::unique_ptr<HttpClient>& http() const noexcept { return http_; }
    const std::string& ca_file() const noexcept { return ca_file_; }

private:
    std::string base_url_;
    std::string client_id_;
    std::unique_ptr<HttpClient> http_;
    std::string ca_file_;
};

}  // namespace corvantide::sync
