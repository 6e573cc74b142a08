#pragma once

// Time texts the capture side writes. Kept here until the shared time-text helpers are on main;
// both forms match them: "2025-03-14T09:30:01.123+00:00" (fraction of 3, 6 or 9 digits only when
// not zero) and "20250314_093001".

#include <chrono>
#include <string>

namespace corvantide::capture {

std::string db_time_text(std::chrono::system_clock::time_point time);
std::string file_stamp_text(std::chrono::system_clock::time_point time);

}  // namespace corvantide::capture
