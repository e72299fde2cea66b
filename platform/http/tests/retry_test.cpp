// The retry policy: what is retried, how long it waits (back-off, jitter, Retry-After and its
// cap), how many attempts it makes, and that its waits run on the clock it is given.
#include "kavri/http/retry.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "kavri/test/fake_http.hpp"
#include <kavri/test/step_clock.hpp>

namespace kavri::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::StepClock;

// An empty retry_after adds no header at all, so the "" row in the Retry-After table stands for a
// response without one.
Response status(long s, std::string retry_after = {}) {
  Response r;
  r.status = s;
  if (!retry_after.empty()) r.headers.emplace_back("retry-after", std::move(retry_after));
  return r;
}

const auto kWallNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'790'000'000));  // 2026-09-21 14:13:20 UTC

// The rows cover both sides of retryable: a status is judged by its number, an error by its kind.
// A fail without a kind, as in the last row, is not retried.
TEST(RetryPolicy, WhatIsRetried) {
  struct Case {
    const char* name;
    Result<Response> outcome;
    bool retry;
  } cases[] = {
      {"200", status(200), false},
      {"404", status(404), false},
      {"403", status(403), false},
      {"408 is the client's turn", status(408), false},
      {"429", status(429), true},
      {"500", status(500), true},
      {"503", status(503), true},
      {"599", status(599), true},
      {"no answer", fail(ErrorKind::kNoAnswer, "no answer within 20 s"), true},
      {"reset", fail(ErrorKind::kClosed, "Recv failure: Connection reset by peer"), true},
      {"whole limit", fail(ErrorKind::kTimedOut, "timed out after 300 ms"), true},
      {"unreachable", fail(ErrorKind::kUnreachable, "connect: Connection refused"), false},
      {"denied", fail(ErrorKind::kDenied, "refused"), false},
      {"other", fail("reply body larger than 10 bytes"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(retryable(c.outcome), c.retry) << c.name;
}

// Values that are not all digits go to the date parser. "-5", "soon" and "1.5" fail there on their
// length, while the UTC row has the right length and fails on its ending.
TEST(RetryPolicy, RetryAfterSecondsAndDates) {
  struct Case {
    const char* value;
    std::optional<milliseconds> want;
  } cases[] = {
      {"120", 120'000ms},
      {" 7 ", 7'000ms},
      {"0", 0ms},
      {"Mon, 21 Sep 2026 14:14:00 GMT", 40'000ms},  // 40 s after kWallNow
      {"Mon, 21 Sep 2026 14:00:00 GMT", 0ms},           // in the past
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"1.5", std::nullopt},
      {"Mon, 21 Sep 2026 14:14:00 UTC", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after(status(503, c.value), kWallNow), c.want) << '"' << c.value << '"';
  EXPECT_EQ(retry_after(status(503), kWallNow), std::nullopt);
  // Twenty nines do not fit into 64 bits. The result is the fixed 1'000'000'000'000 ms, which
  // leaves it to the policy's cap to bring the wait down.
  EXPECT_GT(*retry_after(status(503, "99999999999999999999"), kWallNow), 24h) << "too large to read is longer than any cap";
}

TEST(RetryPolicy, BackoffDoublesUpToItsCapWithJitterInTheUpperHalf) {
  // The policy's random function reads this variable by reference, so each row sets its own draw
  // before it calls backoff.
  double u = 0;
  RetryPolicy p({.base_delay = 200ms, .max_delay = 1000ms}, nullptr, [&] { return u; });
  struct Case {
    int n;
    double u;
    milliseconds want;
  } cases[] = {{1, 0.0, 100ms}, {1, 0.5, 150ms}, {2, 0.0, 200ms}, {2, 0.999999, 399ms}, {3, 0.0, 400ms},
               {4, 0.0, 500ms}, {4, 0.999999, 999ms}, {40, 0.0, 500ms}};
  for (const auto& c : cases) {
    u = c.u;
    EXPECT_EQ(p.backoff(c.n), c.want) << c.n << " " << c.u;
  }
}

TEST(RetryPolicy, RetryAfterWinsOverTheBackoffUpToItsCap) {
  // The draw is fixed at 0, so each back-off is its lowest value, and the wall clock is fixed, so
  // a date gives an exact wait.
  RetryPolicy p({.base_delay = 200ms, .max_delay = 1000ms, .max_retry_after = 30'000ms}, nullptr, [] { return 0.0; },
                [] { return kWallNow; });
  // The back-off here is 100 ms, so the header's 5 s wins. In the third attempt's row below, the
  // back-off of 400 ms is longer than the header's zero and stays.
  EXPECT_EQ(p.delay(1, status(503, "5")), 5'000ms);
  EXPECT_EQ(p.delay(1, status(429, "3600")), 30'000ms) << "capped";
  EXPECT_EQ(p.delay(3, status(503, "0")), 400ms) << "shorter than the back-off";
  // The date lies 10 s after kWallNow, which is under the cap of 30 s.
  EXPECT_EQ(p.delay(1, status(503, "Mon, 21 Sep 2026 14:13:30 GMT")), 10'000ms);
  // An error has no headers to read, so the plain back-off remains.
  EXPECT_EQ(p.delay(1, Result<Response>(fail(ErrorKind::kClosed, "reset"))), 100ms);
}

// Scripted outcomes, one per attempt; the test steps the clock over each wait it expects.
struct Script {
  std::mutex m;
  std::deque<Result<Response>> outcomes;
  int attempts = 0;
  // The returned function holds `this`, so the Script has to outlive the task; the tests wait for
  // the task before the Script goes. At least one outcome must be set, because front() is read
  // without a check.
  RetryPolicy::Attempt attempt() {
    return [this]() -> runtime::Task<Result<Response>> {
      std::lock_guard lk(m);
      ++attempts;
      // The last outcome stays for every further attempt.
      Result<Response> r = outcomes.front();
      if (outcomes.size() > 1) outcomes.pop_front();
      co_return r;
    };
  }
};

TEST(RetryPolicy, WaitsRunOnTheGivenClock) {
  runtime::Runtime rt(2, 2);
  auto clock = std::make_shared<StepClock>();
  // With a draw of 0 the back-offs are 100 ms and then 200 ms, which makes both expected wake
  // times exact.
  RetryPolicy p({.max_attempts = 4, .base_delay = 200ms, .max_delay = 5000ms}, clock, [] { return 0.0; }, [] { return kWallNow; });
  Script s;
  s.outcomes = {status(503, "7"), fail(ErrorKind::kClosed, "Recv failure: Connection reset by peer"), status(200)};
  auto h = rt.spawn(p.run(true, s.attempt()));
  // 503 asking for 7 s: the first wait ends 7 s on.
  auto first = clock->await_sleep(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, clock->start + 7s);
  // The fake clock has not moved yet, so the task must still be asleep, however much real time has
  // passed.
  EXPECT_FALSE(h.is_finished());
  clock->set(*first);
  // The reset: the second back-off (400 ms, its lower half with this randomness) after the first wait.
  auto second = clock->await_sleep(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, clock->start + 7s + 200ms);
  clock->set(*second);
  auto r = h.wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  // Three attempts with two waits between them: the 200 ends the loop although a fourth attempt
  // was allowed.
  EXPECT_EQ(s.attempts, 3);
}

// Each row repeats one outcome for as long as it is asked. The number of attempts therefore
// depends only on the idempotent flag, the bound and whether the outcome is retryable.
TEST(RetryPolicy, AttemptsAreBoundedAndOnlyIdempotentRequestsRepeat) {
  runtime::Runtime rt(2, 2);
  struct Case {
    const char* name;
    bool idempotent;
    int max_attempts;
    Result<Response> outcome;  // every attempt's
    int want_attempts;
    long want_status;  // 0: an error comes back
  } cases[] = {
      {"503 until the bound", true, 4, status(503), 4, 503},
      {"bound of one", true, 1, status(503), 1, 503},
      {"below one counts as one", true, 0, status(503), 1, 503},
      {"not idempotent", false, 4, status(503), 1, 503},
      {"not idempotent after a reset", false, 4, fail(ErrorKind::kClosed, "reset"), 1, 0},
      {"404 is an answer", true, 4, status(404), 1, 404},
      {"unreachable", true, 4, fail(ErrorKind::kUnreachable, "connect: refused"), 1, 0},
      {"silent server", true, 3, fail(ErrorKind::kNoAnswer, "no answer within 20 s"), 3, 0},
  };
  for (auto& c : cases) {
    auto clock = std::make_shared<StepClock>();
    // A base and cap of 1 ms with a draw of 0 give a wait of 0 ms, by integer halving. The loop
    // still calls sleep_for for it, so the clock can count the waits.
    RetryPolicy p({.max_attempts = c.max_attempts, .base_delay = 1ms, .max_delay = 1ms}, clock, [] { return 0.0; });
    Script s;
    s.outcomes = {c.outcome};
    auto h = rt.spawn(p.run(c.idempotent, s.attempt()));
    // There is one wait fewer than attempts, so a row that expects a single attempt skips this
    // loop.
    for (int i = 1; i < c.want_attempts; ++i) {
      auto t = clock->await_sleep(static_cast<std::size_t>(i));
      ASSERT_TRUE(t) << c.name;
      clock->set(*t);
    }
    auto r = h.wait();
    EXPECT_EQ(s.attempts, c.want_attempts) << c.name;
    // Also shows that no sleep follows the last attempt.
    EXPECT_EQ(clock->sleeps(), static_cast<std::size_t>(c.want_attempts - 1)) << c.name;
    if (c.want_status) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->status, c.want_status) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // The caller gets the attempt's own error, not a new one about retries having run out.
      EXPECT_EQ(r.error(), c.outcome.error()) << c.name;
    }
  }
}

// A road's own rules in place of the policy's: only what `again` names goes again (here a
// 409, never the 503), each wait what `wait` says from the draw, and no wait ends the retries
// with the last outcome.
TEST(RetryPolicy, ARoadsOwnRulesDecideWhatGoesAgainAndItsWaits) {
  runtime::Runtime rt(2, 2);
  auto clock = std::make_shared<StepClock>();
  std::vector<int> asked;
  // The bound is set far above what the script needs, so that the `wait` rule and not the count
  // ends the retries.
  RetryConfig cfg{.max_attempts = 100};
  cfg.again = [](const Result<Response>& r) { return r && r->status == 409; };
  // The task works on a copy of the policy, but this rule refers to `asked` in the test; h.wait()
  // below ends the task before `asked` is read.
  cfg.wait = [&](int n, const Result<Response>& last, double u) -> std::optional<milliseconds> {
    asked.push_back(n);
    EXPECT_EQ(last->status, 409);
    if (n == 3) return std::nullopt;  // the road's budget of time is spent
    // With the fixed draw of 0.5 the waits are 100 + 5 = 105 ms and 200 + 5 = 205 ms.
    return milliseconds(100 * n + static_cast<int>(u * 10));
  };
  RetryPolicy p(cfg, clock, [] { return 0.5; });
  Script s;
  // The 200 at the end is not reached: after the third 409 the rule gives no wait, so that 409 is
  // the result.
  s.outcomes = {status(409), status(409), status(409), status(200)};
  auto h = rt.spawn(p.run(true, s.attempt()));
  auto first = clock->await_sleep(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, clock->start + 105ms);
  // The loop is asleep in its first wait here, so just one attempt has been made.
  EXPECT_EQ(s.attempts, 1);
  clock->set(*first);
  auto second = clock->await_sleep(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first + 205ms);
  clock->set(*second);
  auto r = h.wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(s.attempts, 3);
  EXPECT_EQ(asked, (std::vector<int>{1, 2, 3}));

  // A 503 is an answer on such a road.
  Script t;
  t.outcomes = {status(503)};
  auto once = rt.spawn(p.run(true, t.attempt())).wait();
  ASSERT_TRUE(once);
  EXPECT_EQ(once->status, 503);
  // `again` turns the 503 down, so the loop stops before `wait` is asked.
  EXPECT_EQ(t.attempts, 1);
}

// The server answers 503 twice and then sends back the x-attempt header. A body of "3" shows that
// the third request was built anew and was not a copy of the first.
TEST(RetryPolicy, SendBuildsEachAttemptAnew) {
  runtime::Runtime rt(2, 2);
  int served = 0;
  testing::TestServer srv(rt, [&](const testing::SeenRequest& r) -> std::optional<std::string> {
    if (++served < 3) return testing::reply(503, "busy", "Retry-After: 0\r\n");
    return testing::reply(200, r.headers.at("x-attempt"));
  });
  int built = 0;
  // No clock is given, so these waits run on the machine's clock; the tiny delays keep the test
  // short. The server's Retry-After of 0 does not lengthen them.
  RetryPolicy p({.base_delay = 1ms, .max_delay = 1ms});
  RetryPolicy::Build build = [&]() -> Result<Request> {
    Request req;
    req.url = srv.url("/x");
    req.headers = {{"X-Attempt", std::to_string(++built)}};
    return req;
  };
  auto r = rt.spawn(p.send(Client(), true, build)).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "3");
  // A build that fails ends at once with its error.
  RetryPolicy::Build bad = []() -> Result<Request> { return fail("sign: no key"); };
  // The build's error has no kind that retryable_error accepts, so the loop ends after the first
  // attempt and nothing is sent.
  auto b = rt.spawn(p.send(Client(), true, bad)).wait();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "sign: no key");
}

}  // namespace
}  // namespace kavri::http
