#include "platform/memory.hpp"

#include <malloc.h>

namespace corvantide::platform {

void return_free_memory() noexcept { ::malloc_trim(0); }

}  // namespace corvantide::platform
