#include "kavri/runtime/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace rt = kavri::runtime;

namespace {

TEST(Env, TypedReadsTrimAndFallBack) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
    std::optional<bool> b;
  };
  const Case cases[] = {
      {"  42 ", 42, 42u, std::nullopt},
      {"-7", -7, std::nullopt, std::nullopt},
      {"1", 1, 1u, true},
      {"0", 0, 0u, false},
      {" TRUE ", std::nullopt, std::nullopt, true},
      {"off", std::nullopt, std::nullopt, false},
      {"12ms", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ::setenv("KAVRI_TEST_ENV_VALUE", c.value, 1);
    EXPECT_EQ(rt::env_i64("KAVRI_TEST_ENV_VALUE"), c.i64) << c.value;
    EXPECT_EQ(rt::env_u64("KAVRI_TEST_ENV_VALUE"), c.u64) << c.value;
    EXPECT_EQ(rt::env_bool("KAVRI_TEST_ENV_VALUE"), c.b) << c.value;
  }
  ::setenv("KAVRI_TEST_ENV_VALUE", "  x y ", 1);
  EXPECT_EQ(rt::env_string("KAVRI_TEST_ENV_VALUE").value(), "x y");
  ::setenv("KAVRI_TEST_ENV_VALUE", "  ", 1);
  EXPECT_FALSE(rt::env_string("KAVRI_TEST_ENV_VALUE"));
  ::unsetenv("KAVRI_TEST_ENV_VALUE");
  EXPECT_EQ(rt::env_u64_or("KAVRI_TEST_ENV_VALUE", 3000), 3000u);
  EXPECT_EQ(rt::env_f64_or("KAVRI_TEST_ENV_VALUE", 0.5), 0.5);
}

std::string read_once_value() { return rt::env_string("KAVRI_TEST_ENV_ONCE").value_or("unset"); }

TEST(Env, EnvOnceKeepsTheFirstAnswer) {
  ::setenv("KAVRI_TEST_ENV_ONCE", "first", 1);
  static const rt::EnvOnce<std::string> once(&read_once_value);
  EXPECT_EQ(once.get(), "first");
  ::setenv("KAVRI_TEST_ENV_ONCE", "second", 1);
  EXPECT_EQ(once.get(), "first");
}

}  // namespace
