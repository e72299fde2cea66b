// Asynchronous HTTP/1.1 and HTTP/2 client over libcurl's multi interface. One shared
// multi handle is driven by a dedicated thread; each request is awaited from a runtime
// task and yields a Result. Redirects are followed only when asked; every request has a
// deadline. Cancelling the awaiting task (for instance through with_deadline) removes
// its transfer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/runtime/result.hpp"
#include "kavri/runtime/runtime.hpp"

namespace kavri::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Flow control of a streamed request body or a pausing reply sink: either may pause its
// transfer when it has nothing to give or no room to take; resume() (from any thread) lets
// the transfer go on, and the client asks again.
class Flow {
 public:
  void resume();
  // Why a streamed body failed; the exchange then fails with "request body: {}".
  void set_failure(std::string why);
  std::string failure() const;
  bool take_resume() { return wanted_.exchange(false); }

 private:
  std::atomic<bool> wanted_{false};
  mutable std::mutex m_;
  std::string failure_;
};

// What body_source returns besides a byte count.
inline constexpr long kBodyPause = -1;  // nothing ready yet: resume the flow once there is
inline constexpr long kBodyFail = -2;   // end the exchange with the flow's failure

enum class SinkAnswer { kTaken, kPause, kRefuse };

inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
inline constexpr std::chrono::milliseconds kDefaultFirstByteTimeout{20'000};

// Connections of their own: requests that name a pool open and reuse only its connections,
// so lanes that want different HTTP versions never share one (libcurl would otherwise hand
// an HTTP/2 request an idle HTTP/1.1 connection). Requests without one use a common pool.
// Its connections close when the last request holding it and the pool itself are gone.
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  struct State;
  State& state() const { return *st_; }

 private:
  std::unique_ptr<State> st_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // A body held elsewhere and shared by several attempts (a part sent again after a busy
  // refusal); used instead of `body` when set.
  std::shared_ptr<const std::string> shared_body;
  // The same for bytes in a buffer of the caller's own (a reused part buffer): the view is
  // read while the pointer lives; used instead of `body` and `shared_body` when set.
  std::shared_ptr<const std::string_view> shared_bytes;
  // Whole exchange, connect included; zero sets no limit (a long download guarded by
  // `stall_timeout` instead).
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // Limit of each attempt to open the connection; none beyond `timeout` when unset. Failing it
  // gives "connect: timed out after N ms" (kind kUnreachable).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The answer's first byte must come this long after the request is out: counted from the
  // connection's set-up and again from each byte of the body handed to it, so an upload that
  // moves is never cut, and stopped once the reply's first byte is in. Failing it gives "no
  // answer within N s" (kind kNoAnswer). Unset: no such limit (a server known to work long
  // before it answers).
  std::optional<std::chrono::milliseconds> first_byte_timeout = kDefaultFirstByteTimeout;
  bool follow_redirects = false;
  // Largest reply body accepted; a longer reply fails instead of filling memory.
  std::size_t max_body = 16 * 1024 * 1024;
  // Less than one byte moved in either direction for this long ends the exchange with
  // "stalled: no data for N s" (whole seconds, at least 1; kind kNoAnswer).
  std::optional<std::chrono::seconds> stall_timeout;
  // When set, the reply body goes to this sink piece by piece (on the client's thread) instead
  // of into Response::body; returning false ends the exchange with "reply body not accepted".
  // `max_body` still caps the total.
  std::function<bool(std::string_view)> body_sink;
  // A request body produced while the request runs (an upload read from disk as it goes),
  // in place of `body`. Called on the client's thread for up to `cap` bytes; returns how many
  // it copied to `out`, 0 at the end, kBodyPause or kBodyFail (see Flow). Needs `flow`.
  std::function<long(char* out, std::size_t cap)> body_source;
  // The streamed body's length, sent as Content-Length.
  std::optional<std::uint64_t> body_source_length;
  // The reply body piece by piece with the reply's status, as body_sink, but the sink may
  // pause the transfer (kPause: the same piece comes again after flow->resume()). Needs `flow`.
  std::function<SinkAnswer(long status, std::string_view)> flow_sink;
  std::shared_ptr<Flow> flow;
  // Called on the client's thread once the final reply's status and headers are in (names in
  // lower case), before any piece of its body reaches a sink.
  std::function<void(long status, const Headers& headers, std::string_view http_version)> on_head;
  // Called on the client's thread after each round of the client's loop in which pieces of
  // this reply's body reached a sink: a sink that gathers small pieces hands them on here, so
  // a reader wakes once per round instead of once per piece.
  std::function<void()> on_round;
  // The transfer's socket buffer sizes in bytes (receive, and send for a body), in place of
  // the library's defaults (16 KiB and 64 KiB); clamped to what the library allows.
  std::optional<std::size_t> buffer_size;
  // HTTP/1.1 only; otherwise HTTP/2 where TLS negotiates it, else HTTP/1.1.
  bool http1_only = false;
  // The pool whose connections this request uses; the common one when unset.
  std::shared_ptr<const ConnectionPool> pool;
  // PEM roots to verify the server against instead of the system's (a test server's own).
  std::optional<std::string> roots_pem;
  // The local (source) IP address to send from, in its usual text form; the client's own
  // when unset.
  std::optional<std::string> local_address;
  // "HOST:PORT:ADDRESS:PORT": a request for HOST:PORT connects to ADDRESS (an IPv6 address in
  // brackets) instead of whatever HOST resolves to; TLS still verifies HOST.
  std::optional<std::string> connect_to;
};

struct Response {
  long status = 0;
  Headers headers;  // names in lower case, in arrival order, of the final reply only
  std::string body;
  std::string http_version;  // "1.1", "2", ...
  std::string local_address;  // the local IP address the exchange went out from

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The client. Cheap to share; every Client uses the one process-wide multi handle.
class Client {
 public:
  Client();
  // A client whose requests leave from this local IP address (unless a request names its
  // own). Binding fails at the first request when the address is not the machine's.
  explicit Client(std::string local_address);
  const std::optional<std::string>& local_address() const { return local_address_; }
  // Sends the request and awaits its reply. Errors read "timed out after N ms" (kTimedOut: the
  // request's own whole limit), "connect: …" and curl's texts for name look-up, connect and
  // TLS failures (kUnreachable), "no answer within N s" and "stalled: no data for N s"
  // (kNoAnswer), curl's texts for a reset or dropped connection (kClosed), "reply body larger
  // than N bytes" and others (kOther).
  runtime::Task<Result<Response>> send(Request req) const;

  // Shorthands.
  runtime::Task<Result<Response>> get(std::string url, Headers headers = {}) const;
  runtime::Task<Result<Response>> post_form(std::string url, std::string form, Headers headers = {}) const;

 private:
  std::optional<std::string> local_address_;
};

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (for form bodies and query values).
std::string url_encode(std::string_view s);
// "a=1&b=2" from pairs, each side encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace kavri::http
