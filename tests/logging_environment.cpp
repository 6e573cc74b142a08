#include <cstdlib>

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace {

// Linked into every test program whose tests read the agent's log lines: the process-wide logger
// is installed once for the whole program (a second installation would end the process).
class LoggingEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Plain lines, so that a test can match target and message as one text.
        ::setenv(corvantide::core::log::kColourVariable, "1", 1);
        ASSERT_TRUE(corvantide::core::log::init_logging());
    }
};

[[maybe_unused]] const auto* const kLogging = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

}  // namespace
