// The access token cache on a clock the test moves: one refresh for requests that come
// together, a token used until exactly its end, a forced refresh, and a failed refresh that
// leaves the kept token as it was.
#include "kavri/objstore/access_token.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <kavri/test/step_clock.hpp>

namespace kavri::objstore {
namespace {

using namespace std::chrono_literals;

struct Issuer {
  std::shared_ptr<test::StepClock> clock = std::make_shared<test::StepClock>();
  std::atomic<int> refreshes{0};
  std::atomic<bool> refuse{false};
  runtime::Duration takes{0};  // how long a refresh takes on the clock

  AccessTokenCache::Refresh refresh() {
    return [this]() -> runtime::Task<Result<IssuedToken>> {
      int n = ++refreshes;
      if (takes > 0s) co_await clock->sleep_for(takes);
      if (refuse) co_return fail("token refresh: refused");
      co_return IssuedToken{"token-" + std::to_string(n), 10s};
    };
  }
};

TEST(AccessTokenCache, RequestsThatComeTogetherShareOneRefresh) {
  Issuer is;
  is.takes = 1s;
  AccessTokenCache cache(is.clock);
  runtime::Runtime rt(2, 2);
  std::vector<runtime::JoinHandle<Result<std::string>>> gets;
  for (int i = 0; i < 3; ++i) gets.push_back(rt.spawn(cache.get(is.refresh())));
  // The first refresh is under way: the other two wait for it instead of starting their own.
  auto end = is.clock->await_sleep(1);
  ASSERT_TRUE(end);
  is.clock->set(*end);
  for (auto& g : gets) {
    auto t = g.wait();
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(*t, "token-1");
  }
  EXPECT_EQ(is.refreshes.load(), 1);
  EXPECT_EQ(is.clock->sleeps(), 1u);
}

TEST(AccessTokenCache, UsedUntilExactlyItsEndForcedAnewAndKeptThroughAFailedRefresh) {
  Issuer is;
  AccessTokenCache cache(is.clock);
  runtime::Runtime rt(2, 2);
  auto get = [&](bool force = false) { return rt.spawn(cache.get(is.refresh(), force)).wait(); };
  EXPECT_EQ(get().value_or(""), "token-1");
  is.clock->set(is.clock->start + 10s - 1ns);
  EXPECT_EQ(get().value_or(""), "token-1");
  is.clock->set(is.clock->start + 10s);
  EXPECT_EQ(get().value_or(""), "token-2");
  // The service refused the kept one: a fresh one although the kept one has time left.
  EXPECT_EQ(get(true).value_or(""), "token-3");
  EXPECT_EQ(get().value_or(""), "token-3");
  is.refuse = true;
  auto refused = get(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "token refresh: refused");
  // The kept token stays as it was until its end; then a refresh that fails gives its failure.
  EXPECT_EQ(get().value_or(""), "token-3");
  is.clock->set(is.clock->start + 20s);
  EXPECT_FALSE(get());
  is.refuse = false;
  EXPECT_EQ(get().value_or(""), "token-6");
  EXPECT_EQ(is.refreshes.load(), 6);
}

}  // namespace
}  // namespace kavri::objstore
