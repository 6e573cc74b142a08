#pragma once

namespace corvantide::platform {

// Hands the allocator's free memory back to the system. After a flood the freed heap would
// otherwise stay mapped to the process for as long as it runs.
void return_free_memory() noexcept;

}  // namespace corvantide::platform
