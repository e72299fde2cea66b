#include "kavri/runtime/result.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kavri/runtime/runtime.hpp"

namespace rt = kavri::runtime;
using kavri::Error;
using kavri::ErrorKind;
using kavri::Result;

namespace {

Result<int> give(int v, ErrorKind kind = ErrorKind::kOther) {
  if (v < 0) return kavri::fail(kind, "no value for {}", v);
  return v;
}

Result<int> doubled(int v) {
  int x = KAVRI_TRY(give(v, ErrorKind::kNotFound));
  return 2 * x;
}

rt::Task<Result<int>> doubled_later(int v) {
  KAVRI_CO_TRY(co_await [](int w) -> rt::Task<Result<int>> { co_return give(w, ErrorKind::kClosed); }(v));
  KAVRI_CO_TRY(give(10 - v, ErrorKind::kCancelled));  // refuses values above 10
  co_return 2 * v;
}

TEST(Result, KindSurvivesContextAndPropagation) {
  struct Case {
    int value;
    std::optional<int> plain, in_coroutine;
    ErrorKind plain_kind, coroutine_kind;
  };
  const Case cases[] = {
      {3, 6, 6, ErrorKind::kOther, ErrorKind::kOther},
      {-1, std::nullopt, std::nullopt, ErrorKind::kNotFound, ErrorKind::kClosed},  // the first step fails
      {11, 22, std::nullopt, ErrorKind::kOther, ErrorKind::kCancelled},          // the second step fails
  };
  rt::Runtime r(1, 1);
  for (const auto& c : cases) {
    auto p = doubled(c.value);
    ASSERT_EQ(p.has_value(), c.plain.has_value()) << c.value;
    if (p) {
      EXPECT_EQ(*p, *c.plain);
    } else {
      EXPECT_EQ(p.error().kind, c.plain_kind);
      EXPECT_EQ(p.error().message, fmt::format("no value for {}", c.value));
    }
    auto q = r.spawn(doubled_later(c.value)).wait();
    ASSERT_EQ(q.has_value(), c.in_coroutine.has_value()) << c.value;
    if (q) {
      EXPECT_EQ(*q, *c.in_coroutine);
    } else {
      EXPECT_TRUE(kavri::failed_with(q, c.coroutine_kind)) << c.value;
    }
  }

  Error e(ErrorKind::kTimedOut, "timed out after 5 ms");
  EXPECT_EQ(e.context("connect").kind, ErrorKind::kTimedOut);
  EXPECT_EQ(e.context("connect").message, "connect: timed out after 5 ms");
  EXPECT_EQ(Error(e).context("a").context("b").message, "b: a: timed out after 5 ms");
  EXPECT_TRUE(Error(e).context("a").is(ErrorKind::kTimedOut));
  EXPECT_EQ(kavri::with_context(Result<int>(kavri::fail(e)), "step").error().kind, ErrorKind::kTimedOut);
  EXPECT_EQ(Error("x").kind, ErrorKind::kOther);
  EXPECT_NE(Error("x"), Error(ErrorKind::kClosed, "x"));
}

}  // namespace
