/*
 * Joins a process's arguments into one line without quoting, so blanks inside an argument look
 * like separators.
 */
#include "platform/process_list.hpp"

namespace corvantide::platform {

std::string ProcessDetails::command_line() const {
    std::string out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i != 0) out.push_back(' ');
        out += arguments[i];
    }
    return out;
}

}  // namespace corvantide::platform
