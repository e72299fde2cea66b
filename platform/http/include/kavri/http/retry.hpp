// One retry policy for every road that sends HTTP requests: a bounded number of attempts,
// exponential back-off with jitter between them, a server's Retry-After honoured up to a cap,
// and only idempotent requests sent more than once. Waits pass on a runtime TaskClock, so a
// test steps time instead of sleeping; the jitter's randomness and the wall clock (for
// Retry-After dates) can be injected too.
//
// What is tried again:
// - a reply with status 429 or any 5xx;
// - an exchange that failed with kind kNoAnswer (the server took the request and did not
//   answer within the first-byte limit, or stopped sending within the stall limit), kClosed
//   (the connection was reset or dropped) or kTimedOut (the request's whole limit ran out).
// Everything else ends at once: any other status is the caller's answer, and a server that
// cannot be reached (kUnreachable), refused credentials and refused bodies do not get better
// by asking again.
//
// Usage:
//   http::RetryPolicy policy({.max_attempts = 4});
//   auto reply = co_await policy.send(client, /*idempotent=*/true, [&] { return build_signed_request(); });
// or, for an attempt that is more than one client call:
//   auto reply = co_await policy.run(true, [&]() -> Task<Result<Response>> { ... });
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "kavri/http/http.hpp"
#include "kavri/runtime/result.hpp"
#include "kavri/runtime/task_clock.hpp"

namespace kavri::http {

struct RetryConfig {
  // Attempts in all, the first one included; values below 1 count as 1.
  int max_attempts = 4;
  // The back-off before the first retry; it doubles for each further one up to `max_delay`.
  std::chrono::milliseconds base_delay{200};
  std::chrono::milliseconds max_delay{5000};
  // A server's Retry-After is waited for at most this long.
  std::chrono::milliseconds max_retry_after{60'000};
  // A road whose own rules say what goes again and how long it waits (the hosted service's
  // busy refusals, retried within a window of time). When set, `again` takes the place of
  // retryable(), and `wait` of delay(): the wait before retry `n` (from 1) after `last`, `u`
  // the policy's random draw in [0, 1); no wait ends the retries with `last`.
  std::function<bool(const Result<Response>& outcome)> again{};
  std::function<std::optional<std::chrono::milliseconds>(int n, const Result<Response>& last, double u)> wait{};
};

// 429 and 500 to 599.
bool retryable_status(long status);
// kNoAnswer, kClosed and kTimedOut (see the list above).
bool retryable_error(const Error& e);
// Either of the two, for one outcome.
bool retryable(const Result<Response>& outcome);

// The wait a reply's Retry-After header asks for: whole seconds ("120") or an HTTP date
// ("Wed, 21 Oct 2026 07:28:00 GMT", compared with `now`; a date in the past is no wait). None
// when the header is missing or unreadable.
std::optional<std::chrono::milliseconds> retry_after(const Response& r, std::chrono::system_clock::time_point now);

class RetryPolicy {
 public:
  // Uniform in [0, 1).
  using Random = std::function<double()>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  using Attempt = std::function<runtime::Task<Result<Response>>()>;
  using Build = std::function<Result<Request>()>;

  // Unset parts take the machine's monotonic clock, a random source of the process and the
  // system clock.
  explicit RetryPolicy(RetryConfig cfg = {}, runtime::TaskClockPtr clock = nullptr, Random random = nullptr,
                       WallClock wall = nullptr);

  const RetryConfig& config() const { return cfg_; }
  runtime::TaskClock& clock() const { return *clock_; }

  // The back-off before retry `n` (1 for the first retry): d = min(base_delay × 2^(n−1),
  // max_delay), of which a random point of [d/2, d] is waited, so clients that failed together
  // do not come back together.
  std::chrono::milliseconds backoff(int n) const;
  // The wait before retry `n` after `last`: the reply's Retry-After (at most max_retry_after)
  // when it asks for longer than the back-off, else the back-off.
  std::chrono::milliseconds delay(int n, const Result<Response>& last) const;
  // Whether `outcome` goes again, and after how long (none: it does not), as the config's
  // hooks say, else as retryable() and delay() do.
  bool goes_again(const Result<Response>& outcome) const;
  std::optional<std::chrono::milliseconds> next_wait(int n, const Result<Response>& last) const;

  // Makes attempts until one's outcome is not retryable or max_attempts were made (one only
  // when not idempotent), waiting delay() on the clock before each retry. The result is the
  // last outcome as it came: a reply of whatever status, or the error. Cancelling the task
  // ends a wait at once.
  runtime::Task<Result<Response>> run(bool idempotent, Attempt attempt) const;
  // run() over client.send() of a request built anew for each attempt (so each is signed
  // afresh); a failed build ends it with that error.
  runtime::Task<Result<Response>> send(const Client& client, bool idempotent, Build build) const;

 private:
  RetryConfig cfg_;
  runtime::TaskClockPtr clock_;
  Random random_;
  WallClock wall_;
};

}  // namespace kavri::http
