#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantide::test {

// What the fake answers on one path.
struct FakeResponse {
    enum class Mode {
        Normal,
        // Announces the whole body in Content-Length, sends only `truncate_at` bytes of it, then closes.
        Truncated,
    };

    int status = 200;
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};  // Content-Length is set by the server
    std::chrono::milliseconds delay{0};                          // waited before the answer is sent
    Mode mode = Mode::Normal;
    std::size_t truncate_at = 0;

    static FakeResponse ok(std::string body) { return FakeResponse{.status = 200, .body = std::move(body)}; }
    static FakeResponse with_status(int status, std::string body = {}) {
        return FakeResponse{.status = status, .body = std::move(body)};
    }
};

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // target without the query
    std::string query;   // text after "?", empty when none
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};

    // First header with this name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port, run by a thread of its own, serving canned
// answers per path (any method; unknown paths get 404) and recording every request it reads.
class FakeHttpServer {
public:
    FakeHttpServer();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;                  // "http://127.0.0.1:<port>"
    std::string url(std::string_view path) const;  // base_url() + path

    void set(std::string path, FakeResponse response);
    void remove(const std::string& path);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_for(std::string_view path) const;
    std::size_t count(std::string_view path) const;
    // Waits until at least `n` requests for `path` were recorded or `timeout` passed; gives the count.
    std::size_t wait_for_count(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const;
    void clear_requests();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvantide::test
