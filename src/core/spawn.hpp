#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvantide::core {

// How a spawned task ended.
struct TaskOutcome {
    enum class Kind { Finished, Fault, Cancelled } kind = Kind::Finished;
    std::string reason;  // the fault's text
};

// The completion handle of a spawned task. Dropping it does not stop the task.
class JoinHandle {
    struct State {
        std::mutex mutex;
        std::optional<TaskOutcome> outcome;
        std::move_only_function<void()> waiter;
    };

public:
    JoinHandle() = default;

    bool finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->outcome.has_value();
    }

    // Waits for the task's end. One waiter at a time.
    boost::asio::awaitable<TaskOutcome> wait() {
        auto state = state_;
        // Named rather than a temporary of the co_await expression: g++ 12 destroys such
        // temporaries twice, which here released the shared state once too often.
        auto initiation = [state](auto handler) {
            auto ex = boost::asio::get_associated_executor(handler);
            std::unique_lock lock(state->mutex);
            if (state->outcome) {
                lock.unlock();
                boost::asio::post(ex, std::move(handler));
                return;
            }
            state->waiter = [ex, h = std::move(handler)]() mutable { boost::asio::post(ex, std::move(h)); };
        };
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(std::move(initiation),
                                                                                           boost::asio::use_awaitable);
        std::lock_guard lock(state->mutex);
        co_return *state->outcome;
    }

    template <class Executor>
    friend JoinHandle spawn(const Executor& ex, boost::asio::awaitable<void> task);

private:
    static void complete(const std::shared_ptr<State>& state, TaskOutcome outcome) {
        std::move_only_function<void()> waiter;
        {
            std::lock_guard lock(state->mutex);
            state->outcome = std::move(outcome);
            waiter = std::move(state->waiter);
        }
        if (waiter) waiter();
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Starts `task` on `ex` at once and returns its completion handle. A fault (an exception that
// escaped the task) ends that task alone.
template <class Executor>
JoinHandle spawn(const Executor& ex, boost::asio::awaitable<void> task) {
    JoinHandle handle;
    auto state = handle.state_;
    boost::asio::co_spawn(ex, std::move(task), [state](std::exception_ptr error) {
        TaskOutcome outcome;
        if (error) {
            outcome.kind = TaskOutcome::Kind::Fault;
            try {
                std::rethrow_exception(error);
            } catch (const boost::system::system_error& e) {
                if (e.code() == boost::asio::error::operation_aborted) outcome.kind = TaskOutcome::Kind::Cancelled;
                outcome.reason = e.what();
            } catch (const std::exception& e) {
                outcome.reason = e.what();
            } catch (...) {
                outcome.reason = "unknown fault";
            }
        }
        JoinHandle::complete(state, std::move(outcome));
    });
    return handle;
}

}  // namespace corvantide::core
