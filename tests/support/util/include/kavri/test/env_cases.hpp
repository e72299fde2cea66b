// A table of environment cases: a reader checked with one variable set to each case's text
// (a null text: unset), the variable's old value back after each case.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "kavri/test/scoped_env.hpp"

namespace kavri::test {

template <class T, class Read>
void expect_env_cases(const char* name, std::initializer_list<std::pair<const char*, T>> cases, Read read) {
  for (const auto& [text, want] : cases) {
    ScopedEnv env(name, text);
    EXPECT_EQ(read(), want) << name << "=" << (text ? text : "unset");
  }
}

}  // namespace kavri::test
