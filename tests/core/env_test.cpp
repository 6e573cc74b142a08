/*
 * Checks that env_var keeps an empty variable apart from an unset one and returns a value only
 * when its bytes are valid UTF-8.
 */
#include "core/env.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace corvantide::core {
namespace {

TEST(EnvVar, UnsetEmptyAndUndecodable) {
    constexpr const char* name = "CORVANTIDE_ENV_TEST_VALUE";
    ::unsetenv(name);
    EXPECT_EQ(env_var(name), std::nullopt);
    ::setenv(name, "", 1);
    EXPECT_EQ(env_var(name), std::optional<std::string>(""));
    ::setenv(name, "caf\xc3\xa9", 1);
    // C3 A9 is é in UTF-8, returned byte for byte.
    EXPECT_EQ(env_var(name), std::optional<std::string>("caf\xc3\xa9"));
    ::setenv(name, "caf\xe9", 1);  // Latin-1 é: not UTF-8, so treated as unset
    EXPECT_EQ(env_var(name), std::nullopt);
    ::unsetenv(name);
}

}  // namespace
}  // namespace corvantide::core
