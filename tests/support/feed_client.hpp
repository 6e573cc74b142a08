#pragma once

// One client of the agent's live feed (ws://127.0.0.1:7878/ws) inside a named network namespace,
// reading on a thread of its own until the agent closes the feed. Needs root.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvantide::test {

class FeedClient {
public:
    // Connects from inside `netns` (a name `ip netns` knows), trying until the agent listens.
    explicit FeedClient(std::string netns);
    ~FeedClient();
    FeedClient(const FeedClient&) = delete;
    FeedClient& operator=(const FeedClient&) = delete;

    bool connected() const { return connected_; }
    // True when a message received so far holds `text`.
    bool saw(const std::string& text) const;
    // True when one message received so far holds every one of `texts`.
    bool saw_all(const std::vector<std::string>& texts) const;
    // The close code the agent sent, once the feed has ended; 0 when it ended without one.
    int close_code();

private:
    void run();

    std::string netns_;
    std::thread thread_;
    std::atomic<bool> connected_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    int close_code_ = 0;
};

}  // namespace corvantide::test
