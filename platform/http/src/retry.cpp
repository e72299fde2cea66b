/*
 * Decides whether an HTTP exchange is tried again and how long to wait first, and drives the
 * attempts as a coroutine. Both run and send hand over to run_attempts, which makes an attempt,
 * asks goes_again about its outcome, takes a wait from next_wait, sleeps on the policy's clock and
 * repeats. Waits come from a jittered back-off that a Retry-After header can lengthen, unless the
 * config brings its own `again` or `wait` rule. The last outcome, a response or an error, is what
 * the caller gets back.
 */
#include "kavri/http/retry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <random>

#include "kavri/runtime/text.hpp"

namespace kavri::http {

namespace {

using std::chrono::milliseconds;

// The engine changes state with each draw and is shared by the whole process, so the mutex covers
// the draw as well.
double process_random() {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lk(m);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// There is no overflow check: the callers here pass two or four characters, so v stays at or below
// 9999. Signs and blanks are refused.
std::optional<int> digits(std::string_view s) {
  int v = 0;
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Years are counted from March, so that a leap day falls at the end. For 1970-01-01, y becomes
// 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives day 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The preferred HTTP date form, "Sun, 06 Nov 1994 08:49:37 GMT", as Unix seconds.
std::optional<std::int64_t> parse_imf_date(std::string_view t) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (t.size() != 29 || t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t.substr(25) != " GMT")
    return std::nullopt;
  auto day = digits(t.substr(5, 2)), year = digits(t.substr(12, 4)), h = digits(t.substr(17, 2)), mi = digits(t.substr(20, 2)),
       s = digits(t.substr(23, 2));
  auto mon = std::find(kMonths.begin(), kMonths.end(), t.substr(8, 3));
  if (!day || !year || !h || !mi || !s || mon == kMonths.end()) return std::nullopt;
  // Second 60 is let through for a leap second and rolls into the next minute. The weekday's name
  // is not compared with the date.
  if (*day < 1 || *day > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  auto m = static_cast<unsigned>(mon - kMonths.begin() + 1);
  return days_from_civil(*year, m, static_cast<unsigned>(*day)) * 86400 + *h * 3600 + *mi * 60 + *s;
}

}  // namespace

bool retryable_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

bool retryable_error(const Error& e) {
  return e.is(ErrorKind::kNoAnswer) || e.is(ErrorKind::kClosed) || e.is(ErrorKind::kTimedOut);
}

bool retryable(const Result<Response>& outcome) {
  return outcome ? retryable_status(outcome->status) : retryable_error(outcome.error());
}

std::optional<milliseconds> retry_after(const Response& r, std::chrono::system_clock::time_point now) {
  auto h = r.header("retry-after");
  if (!h) return std::nullopt;
  auto v = runtime::trim(*h);
  if (v.empty()) return std::nullopt;
  if (v.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t secs = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    // A number too large to read asks for longer than any cap.
    if (ec == std::errc::result_out_of_range || secs > 1'000'000'000) return milliseconds(1'000'000'000'000LL);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    // secs is at most 1'000'000'000 here, so the product cannot overflow.
    return milliseconds(static_cast<std::int64_t>(secs) * 1000);
  }
  auto at = parse_imf_date(v);
  if (!at) return std::nullopt;
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(*at));
  // A date already past asks for no wait, which is still an answer and not nullopt.
  if (when <= now) return milliseconds(0);
  return std::chrono::duration_cast<milliseconds>(when - now);
}

// A null clock or an empty function gets the process-wide default. Two time sources are kept:
// clock_ runs the sleeps, wall_ only gives the time that a Retry-After date is measured from.
RetryPolicy::RetryPolicy(RetryConfig cfg, runtime::TaskClockPtr clock, Random random, WallClock wall)
    : cfg_(cfg),
      clock_(clock ? std::move(clock) : runtime::machine_clock()),
      random_(random ? std::move(random) : Random(process_random)),
      wall_(wall ? std::move(wall) : WallClock([] { return std::chrono::system_clock::now(); })) {}

// Doubling stops once the cap is reached, so a large n does not keep multiplying. With base 200
// ms, cap 1000 ms and n = 4, d goes 200, 400, 800, 1600, is cut to 1000, and the wait lands
// between 500 and 1000 ms.
milliseconds RetryPolicy::backoff(int n) const {
  const auto base = std::max<milliseconds>(cfg_.base_delay, milliseconds(0));
  const auto cap = std::max<milliseconds>(cfg_.max_delay, milliseconds(0));
  milliseconds d = base;
  for (int i = 1; i < n && d < cap; ++i) d *= 2;
  d = std::min(d, cap);
  const double u = std::clamp(random_(), 0.0, 1.0);
  return milliseconds(d.count() / 2 + static_cast<std::int64_t>(u * static_cast<double>(d.count() - d.count() / 2)));
}

// A server can lengthen the back-off but not shorten it: the header's wait is cut to
// max_retry_after, then the longer of the two is taken.
milliseconds RetryPolicy::delay(int n, const Result<Response>& last) const {
  auto wait = backoff(n);
  if (last) {
    if (auto ra = retry_after(*last, wall_())) {
      auto capped = std::min(*ra, std::max<milliseconds>(cfg_.max_retry_after, milliseconds(0)));
      wait = std::max(wait, capped);
    }
  }
  return wait;
}

bool RetryPolicy::goes_again(const Result<Response>& outcome) const {
  return cfg_.again ? cfg_.again(outcome) : retryable(outcome);
}

// A configured `wait` replaces back-off, Retry-After and their caps altogether, and its nullopt
// ends the retries.
std::optional<milliseconds> RetryPolicy::next_wait(int n, const Result<Response>& last) const {
  if (cfg_.wait) return cfg_.wait(n, last, std::clamp(random_(), 0.0, 1.0));
  return delay(n, last);
}

namespace {

// The policy is copied into the task: a caller's temporary may be gone before it runs.
runtime::Task<Result<Response>> run_attempts(RetryPolicy policy, bool idempotent, RetryPolicy::Attempt attempt) {
  const int attempts = idempotent ? std::max(1, policy.config().max_attempts) : 1;
  Result<Response> last = co_await attempt();
  // n counts the attempts already made. The bound is tested first, so after the last permitted
  // attempt there is neither a question to goes_again nor a sleep.
  for (int n = 1; n < attempts && policy.goes_again(last); ++n) {
    auto wait = policy.next_wait(n, last);
    if (!wait) break;
    co_await policy.clock().sleep_for(*wait);
    last = co_await attempt();
  }
  co_return last;
}

}  // namespace

runtime::Task<Result<Response>> RetryPolicy::run(bool idempotent, Attempt attempt) const {
  return run_attempts(*this, idempotent, std::move(attempt));
}

// The attempt's coroutine reads the lambda's captures, so the lambda has to outlive each task it
// returns; run_attempts holds it by value in its own frame.
runtime::Task<Result<Response>> RetryPolicy::send(const Client& client, bool idempotent, Build build) const {
  // The client is copied for the same reason.
  Attempt attempt = [client, build = std::move(build)]() -> runtime::Task<Result<Response>> {
    auto req = build();
    // A failed build counts as the attempt's outcome and passes through goes_again like any other
    // error.
    if (!req) co_return fail(req.error());
    co_return co_await client.send(std::move(*req));
  };
  return run_attempts(*this, idempotent, std::move(attempt));
}

}  // namespace kavri::http
