/*
 * Builds error chains, renders them for a log line or a start-up report, and ends the process on a
 * fault that cannot be handled. Causes stay ordered from nearest to deepest throughout.
 */
#include "core/error.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace corvantide::core {

Error Error::context(std::string message) const {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    // The old message goes in front of the old causes: "open" caused by "denied", given the
    // context "load", becomes "load" with the causes "open" and "denied".
    causes.push_back(message_);
    causes.insert(causes.end(), causes_.begin(), causes_.end());
    return Error(std::move(message), std::move(causes));
}

std::string Error::chain() const {
    std::string out = message_;
    for (const auto& cause : causes_) {
        out += ": ";
        out += cause;
    }
    return out;
}

namespace {

// Further lines of a multi-line cause line up under the cause's first character.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
    std::size_t start = 0;
    bool first = true;
    while (true) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
        if (!first) {
            out.append(indent, ' ');
        }
        out.append(line);
        out.push_back('\n');
        first = false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

}  // namespace

std::string Error::report() const {
    std::string out = "Error: ";
    out += message_;
    out.push_back('\n');
    if (causes_.empty()) return out;
    out += "\nCaused by:\n";
    if (causes_.size() == 1) {
        out += "    ";
        append_indented(out, causes_.front(), 4);
        return out;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        // Five columns for the number plus a colon and a space make the seven columns that further
        // lines are indented by.
        out += fmt::format("{:>5}: ", i);
        append_indented(out, causes_[i], 7);
    }
    return out;
}

void unrecoverable(std::string_view message, std::string_view reason) {
    std::string text = fmt::format("{}: {}\n", message, reason);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    // Flushed by hand because _Exit runs no destructors or exit handlers and need not flush open
    // streams.
    std::fflush(stdout);
    std::_Exit(101);
}

}  // namespace corvantide::core
