#include "platform/memory.hpp"

#include <malloc.h>

namespace corvantide::platform {

void return_free_memory() noexcept { ::malloc_trim(0); }

void map_large_blocks_apart() noexcept {
    // A fixed threshold also stops the allocator from raising it after each large free, which is
    // what would move the next flood's shards back into the heap.
    (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace corvantide::platform
