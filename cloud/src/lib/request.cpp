// The authorised send, the refusal mapping and the busy back-off.
#include "kavri/cloud/request.hpp"

#include <climits>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <kavri/core/strict_json.hpp>
#include <kavri/http/retry.hpp>
#include <kavri/runtime/text.hpp>

namespace kavri::cloud {

namespace {

// A non-negative JSON integer (no fraction, no exponent, within 0..2^64-1).
std::optional<std::uint64_t> json_u64(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing key and a value of another kind, such as -1, 1.5 or "7", both give nullopt, so
  // callers need one fallback only.
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> json_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The error body as an object, or an empty one when it is none.
Json error_body(std::string_view body) {
  // A body that does not parse is no error here: callers find no members in the empty object and
  // use their defaults, so a plain-text refusal is still reported by its status.
  auto v = core::parse_strict_json(body);
  if (!v || !v->is_object()) return Json::object();
  return std::move(*v);
}

// One day in milliseconds, the ceiling for advice from the header and from the body alike.
constexpr std::uint64_t kAdviceCapMs = 86'400'000;


}  // namespace

void bearer_header(http::Request& req, std::string token) {
  // emplace_back only appends, so an earlier header of this name, in any casing, has to go first
  // or the request would carry two.
  std::erase_if(req.headers, [](const auto& h) { return runtime::equals_ignoring_ascii_case(h.first, "authorization"); });
  req.headers.emplace_back("Authorization", "Bearer " + std::move(token));
}

void set_size_header(http::Request& req, std::uint64_t n) {
  std::erase_if(req.headers, [](const auto& h) { return runtime::equals_ignoring_ascii_case(h.first, "x-kavri-size"); });
  req.headers.emplace_back("x-kavri-size", fmt::format("{}", n));
}

// The result has no bearer token yet; send_authorized_raw adds it. prepare runs last and so sees
// the caller's headers and the body together.
http::Request build_http_request(const CloudClient& client, const CloudRequest& req) {
  http::Request r;
  r.method = req.method;
  r.url = req.url;
  r.headers = req.headers;
  if (req.json_body) {
    r.body = *req.json_body;
    r.headers.emplace_back("Content-Type", "application/json");
  }
  client.http->prepare(r);
  return r;
}

Result<Json> parse_reply_json(std::string_view body) {
  if (runtime::trim(body).empty()) return fail("empty body: expected a JSON value");
  return core::parse_strict_json(body);
}

// Gives back the reply whatever its status: only a failed address check, token or transport is an
// error here, so callers must test the status themselves. The client is held by reference and must
// outlive the task.
runtime::Task<CloudResult<http::Response>> send_authorized_raw(const CloudClient& client, http::Request req,
                                                               std::string step, bool record, PieceSource body) {
  // Nothing leaves before the address is known to keep the token private.
  if (auto ok = check_token_transport(client.base_url); !ok) co_return cloud_fail_other(ok.error().message);
  if (!client.token_source) co_return cloud_fail(CloudError::not_signed_in("no sign-in session"));
  auto token = co_await client.token_source();
  if (!token) co_return cloud_fail(token_error(token.error()));
  bearer_header(req, std::move(*token));
  // A placeholder, since a Result cannot be empty; both branches below overwrite it.
  Result<http::Response> reply = fail("not sent");
  if (body) {
    reply = co_await send_streamed_body(client.http->client, std::move(req), std::move(body));
  } else {
    reply = co_await client.http->client.send(std::move(req));
  }
  if (!reply) co_return cloud_fail_other(fmt::format("{}: {}", step, reply.error().message));
  if (record) record_http_transport(client, reply->http_version);
  co_return std::move(*reply);
}

runtime::Task<CloudResult<http::Response>> send_completion(const CloudClient& client, http::Request req,
                                                           std::string step) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The request's own stall and first-byte limits would cut off a long silent completion, so they
  // go and the timer raced below sets the bound.
  req.stall_timeout.reset();
  req.first_byte_timeout.reset();
  req.timeout = std::chrono::milliseconds(0);
  const auto clock = client.clock ? client.clock : runtime::machine_clock();
  const auto wait = client.completion_wait;
  auto call = send_authorized_raw(client, std::move(req), step, false);
  auto bound = clock->sleep_until(clock->now() + wait);
  // The first to finish wins and the other is cancelled. A send that ends in an error result has
  // finished too, so it is returned at once and does not wait for the timer.
  auto first = co_await (std::move(call) || std::move(bound));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return cloud_fail_other(fmt::format("{}: no answer within {} s", step, wait.count()));
}

runtime::Task<CloudResult<Json>> send_authorized(const CloudClient& client, CloudRequest req) {
  auto reply = co_await send_authorized_raw(client, build_http_request(client, req));
  if (!reply) co_return cloud_fail(std::move(reply.error()));
  if (reply->status < 200 || reply->status > 299) co_return cloud_fail(error_from_response(*reply));
  // A 2xx reply must carry JSON: an empty body, as with a 204, ends as "bad response: empty body:
  // expected a JSON value".
  auto v = parse_reply_json(reply->body);
  if (!v) co_return cloud_fail_other(fmt::format("bad response: {}", v.error().message));
  co_return std::move(*v);
}

CloudError error_from_response(const http::Response& reply) {
  Json body = error_body(reply.body);
  std::string m = json_text(body, "error").value_or("request failed");
  // With error "no space", failed "a/b" and moved 3 the text becomes "no space (3 moved; stopped
  // at a/b)"; without moved it is "no space (stopped at a/b)".
  if (auto failed = json_text(body, "failed")) {
    if (auto moved = json_u64(body, "moved")) {
      m = fmt::format("{} ({} moved; stopped at {})", m, *moved, *failed);
    } else {
      m = fmt::format("{} (stopped at {})", m, *failed);
    }
  }
  long s = reply.status;
  if (s == 401) return CloudError::not_signed_in(std::move(m));
  // The quota error carries the two numbers and drops the text; a number the body lacks is
  // reported as 0.
  if (s == 507) return CloudError::storage_quota(json_u64(body, "used").value_or(0), json_u64(body, "limit").value_or(0));
  if (s == 429) {
    // Only a 429 that names a kind is a monthly limit. Any other 429 falls through to the general
    // error, for example "429: request failed".
    if (auto kind = json_text(body, "kind"))
      return CloudError::monthly_limit(std::move(*kind), json_u64(body, "used").value_or(0),
                                       json_u64(body, "limit").value_or(0));
  }
  return CloudError::other(fmt::format("{}: {}", s, m));
}

// Takes whole seconds from the Retry-After header, or milliseconds from the body, which wins when
// both are present. The date form of the header is not all digits and so counts as no advice.
std::optional<std::chrono::milliseconds> busy_retry_after(const http::Response& reply) {
  std::optional<std::chrono::milliseconds> header;
  if (auto v = reply.header("retry-after")) {
    bool visible = true;
    for (unsigned char c : *v)
      if (c != '\t' && (c < 32 || c > 126)) visible = false;
    std::string_view t = runtime::trim(*v);
    if (visible && t.starts_with('+')) t.remove_prefix(1);
    if (visible && !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos) {
      std::uint64_t secs = 0;
      bool overflow = false;
      for (char c : t) {
        auto d = static_cast<std::uint64_t>(c - '0');
        // secs * 10 + d fits exactly when secs <= (UINT64_MAX - d) / 10. The flag stays set once
        // raised, so the wrapped value is never used and an overflowing header gives no advice.
        if (secs > (UINT64_MAX - d) / 10) overflow = true;
        secs = secs * 10 + d;
      }
      // Held at a day: the back-off waits 5 s at most whatever the advice.
      if (!overflow) header = std::chrono::milliseconds(std::min<std::uint64_t>(secs, kAdviceCapMs / 1000) * 1000);
    }
  }
  Json body = error_body(reply.body);
  if (auto ms = json_u64(body, "retryAfterMs"))
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*ms, kAdviceCapMs)));
  return header;
}

std::uint64_t system_random_u64() {
  // One generator per thread, seeded at that thread's first call, so no lock is needed.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

// The wait is 250 ms times the attempt, or the advice if that is longer, held at 5000 ms; attempt
// 0 counts as 1. Attempt 3 without advice gives 750 ms.
std::chrono::milliseconds busy_backoff_delay(std::uint32_t attempt, std::optional<std::chrono::nanoseconds> advice,
                                             bool jitter, const std::function<std::uint64_t()>& random) {
  using namespace std::chrono;
  std::uint64_t a = std::max<std::uint32_t>(attempt, 1);
  nanoseconds base = milliseconds(250) * static_cast<std::int64_t>(a);
  nanoseconds w = std::max(base, advice.value_or(nanoseconds(0)));
  std::uint64_t ms = w > milliseconds(5000) ? 5000 : static_cast<std::uint64_t>(duration_cast<milliseconds>(w).count());
  if (jitter) {
    std::uint64_t r = random ? random() : system_random_u64();
    // Jitter adds 0 to 49 percent after the cap: 750 ms with r % 50 = 49 becomes 750 + 367 = 1117
    // ms, and a capped wait can reach 7450 ms.
    ms += (r % 50) * ms / 100;
  }
  return milliseconds(static_cast<std::int64_t>(ms));
}

runtime::Task<http::Response> read_refusal(StreamedReply reply) {
  http::Response whole;
  whole.status = reply.status;
  whole.headers = std::move(reply.headers);
  whole.http_version = std::move(reply.http_version);
  // The size is tested before each read, so the last piece may carry the body past 1 MiB. A read
  // error just ends the loop: the status and the text so far are enough to report the refusal.
  while (whole.body.size() < (1u << 20)) {
    auto piece = co_await reply.body.next();
    if (!piece || !*piece) break;
    whole.body += **piece;
  }
  co_return whole;
}

// On success the reply comes back with its body still unread. Each attempt hands the retry policy
// a plain response to judge and leaves the open stream in taken.
runtime::Task<CloudResult<StreamedReply>> open_busy_retried(const CloudClient& client,
                                                                    std::function<http::Request()> build,
                                                                    BusyRetry opts) {
  using namespace std::chrono;
  auto clock = opts.clock ? opts.clock : runtime::machine_clock();
  if (auto ok = check_token_transport(client.base_url); !ok) co_return cloud_fail_other(ok.error().message);
  if (!client.token_source) co_return cloud_fail(CloudError::not_signed_in("no sign-in session"));
  const auto start = clock->now();
  // The clamp keeps the window within what 64-bit nanoseconds can hold, so comparing it with clock
  // durations cannot overflow.
  const auto window =
      seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(opts.window_secs, INT64_MAX / 1'000'000'000)));
  // What the attempts leave for the end: the reply that was let through, a token failure.
  std::optional<std::string> token;
  std::optional<StreamedReply> taken;
  std::optional<CloudError> token_failed;
  std::uint32_t refusals = 0;
  // Only the header's presence counts, not its value. A failed result is not busy, so transport
  // and token failures are not retried.
  auto is_busy = [](const Result<http::Response>& r) {
    return r && (r->status < 200 || r->status > 299) && r->header("x-kavri-busy").has_value();
  };
  // The one retry policy with this road's own rules: busy refusals only, as many as the
  // window holds, each wait the busy back-off of the refusal's advice; its jitter is the
  // policy's draw (r mod 50 of the Part's 64-bit number is the draw's fiftieth).
  http::RetryConfig rc;
  // The count sets no practical limit; the window test in rc.wait ends the retries.
  rc.max_attempts = INT_MAX;
  rc.again = is_busy;
  // last is dereferenced unchecked, so this may run only for a result that is_busy accepted.
  rc.wait = [&](int n, const Result<http::Response>& last, double u) -> std::optional<milliseconds> {
    // Maps u from [0, 1] to a whole number from 0 to 49; the min keeps u = 1.0 from giving 50,
    // which the modulo in busy_backoff_delay would turn into 0.
    std::function<std::uint64_t()> draw = [u] { return static_cast<std::uint64_t>(std::min(u, 0.999999) * 50.0); };
    auto wait = busy_backoff_delay(static_cast<std::uint32_t>(n), busy_retry_after(*last), opts.jitter, draw);
    // Stops before a wait that would end outside the window: with 10 s allowed and 9.5 s gone, a
    // 750 ms wait is refused.
    if (clock->now() - start + wait > window) return std::nullopt;
    return wait;
  };
  http::RetryPolicy::Random random;
  // The half step puts the draw mid-slot so that rounding cannot shift it: r % 50 = 7 gives 0.15,
  // and 0.15 * 50 = 7.5 truncates back to 7.
  if (opts.random) random = [r = opts.random] { return (static_cast<double>(r() % 50) + 0.5) / 50.0; };
  http::RetryPolicy policy(std::move(rc), clock, std::move(random));
  http::RetryPolicy::Attempt attempt = [&]() -> runtime::Task<Result<http::Response>> {
    if (!token || opts.fresh_token_each_attempt) {
      auto t = co_await client.token_source();
      if (!t) {
        // The policy's result only carries a message, so the typed error is kept aside and
        // returned after the run.
        token_failed = token_error(t.error());
        co_return fail("sign-in token");
      }
      token = std::move(*t);
    }
    // Sending consumes the request, so each attempt builds a new one. The token goes on last and
    // replaces any authorization header already there.
    http::Request req = build();
    client.http->prepare(req);
    bearer_header(req, *token);
    auto reply = co_await open_reply(client.http->client, std::move(req));
    if (!reply) co_return fail(reply.error());
    if (opts.record_transport) record_http_transport(client, reply->http_version);
    if (reply->status >= 200 && reply->status <= 299) {
      http::Response head;
      head.status = reply->status;
      taken = std::move(*reply);
      co_return head;
    }
    // Must be read before the reply is moved into read_refusal.
    bool busy = reply->header("x-kavri-busy").has_value();
    http::Response refusal = co_await read_refusal(std::move(*reply));
    if (busy) ++refusals;
    co_return refusal;
  };
  auto last = co_await policy.run(true, attempt);
  // Tested before last, which in this case holds only the text "sign-in token".
  if (token_failed) co_return cloud_fail(std::move(*token_failed));
  if (!last) co_return cloud_fail_other(fmt::format("{}: {}", opts.failure_step, last.error().message));
  if (taken) co_return std::move(*taken);
  // A refusal without the busy header gets the usual status mapping; what remains below is a
  // server still busy when the window ran out.
  if (!is_busy(last)) co_return cloud_fail(error_from_response(*last));
  co_return cloud_fail_other(fmt::format(
      "{}: server busy \u2014 {} was refused {} times over {} s (KAVRI_CLOUD_BUSY_RETRY_SECS raises the window)",
      last->status, opts.subject, refusals, opts.window_secs));
}

runtime::Task<CloudResult<http::Response>> send_busy_retried(const CloudClient& client,
                                                             std::function<http::Request()> build, BusyRetry opts) {
  std::size_t cap = 16u << 20;
  // Copied now because opts is moved away on the next line.
  auto step = opts.failure_step;
  auto reply = co_await open_busy_retried(client, std::move(build), std::move(opts));
  if (!reply) co_return cloud_fail(std::move(reply.error()));
  http::Response whole;
  whole.status = reply->status;
  whole.headers = std::move(reply->headers);
  whole.http_version = std::move(reply->http_version);
  while (true) {
    auto piece = co_await reply->body.next();
    // Unlike in read_refusal, a broken read fails the call, so a truncated body is not passed off
    // as a whole one. It is not retried either: the retries end once the reply is opened.
    if (!piece) co_return cloud_fail_other(fmt::format("{}: {}", step, piece.error().message));
    if (!*piece) break;
    // Tested before appending, so the body never grows past the cap; exactly 16 MiB is still
    // accepted.
    if (whole.body.size() + (*piece)->size() > cap) co_return cloud_fail_other(fmt::format("{}: reply body larger than {} bytes", step, cap));
    whole.body += **piece;
  }
  co_return whole;
}

}  // namespace kavri::cloud
