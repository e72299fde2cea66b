#include "kavri/runtime/fatal.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

using namespace kavri::runtime;

TEST(Fatal, LockedReturnsTheSectionsValue) {
  std::mutex m;
  int v = 41;
  EXPECT_EQ(locked(m, [&] { return ++v; }), 42);
  EXPECT_TRUE(m.try_lock());  // released afterwards
  m.unlock();
}

TEST(FatalDeathTest, AnExceptionInALockedSectionEndsTheProcessWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        install_fatal_handler();
        std::mutex m;
        locked(m, []() -> int { throw std::runtime_error("session record half written"); });
      },
      "\\[fatal\\] session record half written");
}
