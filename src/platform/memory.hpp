#pragma once

namespace corvantide::platform {

// Hands the allocator's free memory back to the system. After a flood the freed heap would
// otherwise stay mapped to the process for as long as it runs.
void return_free_memory() noexcept;

// Called once at start, before any thread: blocks of a mebibyte or more (the flow table's shards,
// which a flood grows to megabytes and the flush shrinks again) are mapped apart and go back to the
// system as soon as they are freed. In the heap they would leave holes between smaller blocks that
// live on, keeping those pages mapped long after the flood.
void map_large_blocks_apart() noexcept;

}  // namespace corvantide::platform
