// The authorised request of every cloud call: the token (only over https, or plain http to a
// loopback address), the bearer header, the send on the client's lane, the transport label,
// the strict decoding of a 2xx reply and the mapping of a refusal to a CloudError; and the
// busy back-off that the archive download and the multipart parts run.
//
// The HTTP client writes no debug output, so the bearer header is never shown; no text made
// here carries a header value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <kavri/cloud/client.hpp>
#include <kavri/cloud/error.hpp>
#include <kavri/cloud/stream.hpp>
#include <kavri/http/http.hpp>
#include <kavri/runtime/task_clock.hpp>

namespace kavri::cloud {

using Json = nlohmann::json;

// Method, URL and optional JSON body (compact, sent as application/json), extra headers.
struct CloudRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> json_body;
  http::Headers headers;
};

// Sets "Authorization: Bearer {token}".
void bearer_header(http::Request& req, std::string token);
// Sets "x-kavri-size" to the decimal digits of n.
void set_size_header(http::Request& req, std::uint64_t n);

// The lane's request for a cloud request (no token yet).
http::Request build_http_request(const CloudClient& client, const CloudRequest& req);

// The authorised send; a 2xx reply's body is read as one strict JSON document ("bad
// response: …" otherwise, an empty body included); any other status goes through
// error_from_response. Never retries.
runtime::Task<CloudResult<Json>> send_authorized(const CloudClient& client, CloudRequest req);

// The same for a request the caller built (streamed bodies, body sinks): token check, token,
// bearer header, send, label; the reply whatever its status. Transport failures are Other
// "{step}: …" ("network" unless the caller names its step). `record` false leaves the label;
// `body` streams the request body from a source.
runtime::Task<CloudResult<http::Response>> send_authorized_raw(const CloudClient& client, http::Request req,
                                                               std::string step = "network", bool record = true,
                                                               PieceSource body = {});

// The confirmation of an upload whose bytes are all sent (the multipart completion call):
// sent as send_authorized_raw does, but without the stall and first-byte limits, since no byte
// moves while the service puts the file together. The reply is awaited while the service keeps
// the connection, at most the client's completion_wait on its clock; then "{step}: no answer
// within {N} s".
runtime::Task<CloudResult<http::Response>> send_completion(const CloudClient& client, http::Request req, std::string step);


// A refusal (status outside 200..299) as a CloudError: 401 NotSignedIn, 507 StorageQuota,
// 429 with a text `kind` MonthlyLimit, anything else Other "{status}: {message}".
CloudError error_from_response(const http::Response& reply);

// The wait a busy reply advises: the body's `retryAfterMs` over the "retry-after" header
// (whole seconds); none when neither is usable.
std::optional<std::chrono::milliseconds> busy_retry_after(const http::Response& reply);

// 250 ms × max(attempt, 1), at least the advice, at most 5 s, in whole milliseconds; with
// jitter (r mod 50) × w / 100 ms more, r drawn from `random`.
std::chrono::milliseconds busy_backoff_delay(std::uint32_t attempt, std::optional<std::chrono::nanoseconds> advice,
                                             bool jitter, const std::function<std::uint64_t()>& random = {});

// A random 64-bit number from the system's source.
std::uint64_t system_random_u64();

// How one busy-retried operation runs.
struct BusyRetry {
  std::uint64_t window_secs = 120;  // busy_retry_window(), read once by the caller
  bool jitter = false;
  bool record_transport = true;        // record the label of every reply
  bool fresh_token_each_attempt = false;  // else one token for every attempt
  // Named in the give-up text: "part 3", "the archive".
  std::string subject = "the request";
  // The prefix of a failure without a reply: "network", "upload part 3", "download zip".
  std::string failure_step = "network";
  runtime::TaskClockPtr clock{};            // the machine's when unset
  std::function<std::uint64_t()> random{};  // the system's when unset
};

// Sends `build()` until a reply is not a busy refusal (a non-2xx reply with "x-kavri-busy"),
// sleeping busy_backoff_delay between attempts on `opts.clock`. Gives up with Other "{status}:
// server busy — {subject} was refused {n} times over {W} s (KAVRI_CLOUD_BUSY_RETRY_SECS raises
// the window)" once the time since the first attempt plus the next wait passes the window. A
// 2xx reply is returned; any other refusal is error_from_response of it.
runtime::Task<CloudResult<http::Response>> send_busy_retried(const CloudClient& client,
                                                             std::function<http::Request()> build, BusyRetry opts);
// The same with the 2xx reply's body left to read as it arrives (an archive of any size).
runtime::Task<CloudResult<StreamedReply>> open_busy_retried(const CloudClient& client,
                                                                    std::function<http::Request()> build,
                                                                    BusyRetry opts);
// A streamed refusal read whole (at most 1 MiB of it) for error_from_response and its advice.
runtime::Task<http::Response> read_refusal(StreamedReply reply);

// Reads a 2xx body as a JSON document: strict (a member given twice refused), only white
// space around the value; the text is the reader's ("bad response: " is added by callers).
Result<Json> parse_reply_json(std::string_view body);

}  // namespace kavri::cloud
