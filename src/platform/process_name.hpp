#pragma once

// The one name a process goes by, whichever path names its pid (connect-time records, the socket
// tables, the process monitor, the command journal, the process cache): the kernel's short name of
// the process (its thread group leader's, never a thread's), except where the kernel cut it. The
// short name is the name the program was started by, which is what a user calls it ("python3"
// started through its link to python3.11); it is cut to 15 bytes, and a cut one that begins the
// executable's file name gives way to that file name.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvantide::platform {

// The longest short name the kernel keeps, in bytes.
inline constexpr std::size_t kShortNameLength = 15;

// `comm` is the short name as the kernel gives it and `exe` the executable's path or file name
// (either may be empty), both raw bytes; the answer is text (bytes that are not UTF-8 replaced),
// empty only when both are.
std::string process_name(std::string_view comm, std::string_view exe);

}  // namespace corvantide::platform
