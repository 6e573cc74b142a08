#pragma once

// Tests wait on the state they expect, never on a fixed pause: `wait_until` looks again and again and
// gives up at a deadline, so a slow machine only makes a test slower and a fault still ends it.

#include <chrono>
#include <thread>

namespace corvantide::test {

// True as soon as `done()` holds; false when it still does not after `within`. `every` is the pause
// between looks: short for in-process state, longer when each look is a request or a database read.
template <class Done>
bool wait_until(Done&& done, std::chrono::steady_clock::duration within,
                std::chrono::steady_clock::duration every = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace corvantide::test
