#include <gtest/gtest.h>

#include "core/log.hpp"

namespace {

// Log lines are part of what these tests check, so the process-wide logger is installed once for
// the whole program (a second installation would end the process).
class LoggingEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(corvantide::core::log::init_logging()); }
};

[[maybe_unused]] const auto* const kLogging = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

}  // namespace
