#pragma once

#include <cstddef>

namespace corvantide::test {

// Bytes the allocator has handed out and not had back. Under the address sanitizer the process's RSS
// holds its shadow and its quarantine of freed blocks, so only this says what a test's load costs.
std::size_t heap_in_use();

}  // namespace corvantide::test
