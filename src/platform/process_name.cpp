/*
 * Chooses between the kernel's short name and the executable's file name, and turns the chosen
 * bytes into text.
 */
#include "platform/process_name.hpp"

#include "core/text_case.hpp"

namespace corvantide::platform {

std::string process_name(std::string_view comm, std::string_view exe) {
    const auto slash = exe.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? exe : exe.substr(slash + 1);
    // A comm of "systemd-resolve", 15 bytes, gives way to the file name "systemd-resolved".
    if (comm.empty() || (comm.size() == kShortNameLength && file.size() > comm.size() && file.starts_with(comm)))
        return core::utf8_lossy(file);
    return core::utf8_lossy(comm);
}

}  // namespace corvantide::platform
