#pragma once

// Completing an asynchronous operation from a thread that is not the handler's own.

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace corvantide::core {

// Posts `handler(args...)` to the handler's executor from a thread outside its io_context (a pool
// thread, the capture thread). The handler runs only once this thread holds no copy of that
// executor any more: the last copy of a strand's executor reaches into its io_context's services,
// and once the handler has run, its owner may destroy the io_context at once (seen as a use after
// free when a test's server stopped right after a view's answer).
template <class Handler, class... Args>
void post_completion(Handler handler, Args... args) {
    auto released = std::make_shared<std::atomic<bool>>(false);
    {
        auto ex = boost::asio::get_associated_executor(handler);
        boost::asio::post(ex, [handler = std::move(handler), released, ... args = std::move(args)]() mutable {
            released->wait(false, std::memory_order_acquire);
            std::move(handler)(std::move(args)...);
        });
    }
    released->store(true, std::memory_order_release);
    released->notify_one();
}

}  // namespace corvantide::core
