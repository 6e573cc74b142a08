#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantide::core {

// An error value: a message and the ordered chain of what caused it, nearest cause first.
// Errors are values throughout the agent; exceptions from libraries are turned into these
// where they are thrown.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    const std::string& message() const noexcept { return message_; }
    const std::vector<std::string>& causes() const noexcept { return causes_; }

    // A new error whose message is `message` and whose first cause is this error.
    [[nodiscard]] Error context(std::string message) const;

    // The message and its causes on one line, each cause after ": ", for a log line.
    [[nodiscard]] std::string chain() const;

    // The fatal start-up report: "Error: ..." and, with causes, the "Caused by:" block; ends in a line end.
    [[nodiscard]] std::string report() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// An unrecoverable fault: writes "{message}: {reason}" to standard error and exits with status 101.
[[noreturn]] void unrecoverable(std::string_view message, std::string_view reason);

}  // namespace corvantide::core
