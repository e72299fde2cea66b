// Asynchronous HTTP/1.1 and HTTP/2 client over libcurl's multi interface. One shared
// multi handle is driven by a dedicated thread; each request is awaited from a runtime
// task and yields a Result. Redirects are followed only when asked; every request has a
// deadline. Cancelling the awaiting task (for instance through with_deadline) removes
// its transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/runtime/result.hpp"
#include "kavri/runtime/runtime.hpp"

namespace kavri::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout = kDefaultTimeout;  // whole exchange, connect included
  // Limit of each attempt to open the connection; none beyond `timeout` when unset. Failing it
  // gives "connect: timed out after N ms".
  std::optional<std::chrono::milliseconds> connect_timeout;
  bool follow_redirects = false;
  // Largest reply body accepted; a longer reply fails instead of filling memory.
  std::size_t max_body = 16 * 1024 * 1024;
  // Less than one byte moved in either direction for this long ends the exchange with
  // "stalled: no data for N s" (whole seconds, at least 1).
  std::optional<std::chrono::seconds> stall_timeout;
  // When set, the reply body goes to this sink piece by piece (on the client's thread) instead
  // of into Response::body; returning false ends the exchange with "reply body not accepted".
  // `max_body` still caps the total.
  std::function<bool(std::string_view)> body_sink;
  // PEM roots to verify the server against instead of the system's (a test server's own).
  std::optional<std::string> roots_pem;
};

struct Response {
  long status = 0;
  Headers headers;  // names in lower case, in arrival order, of the final reply only
  std::string body;
  std::string http_version;  // "1.1", "2", ...

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The client. Cheap to share; every Client uses the one process-wide multi handle.
class Client {
 public:
  Client();
  // Sends the request and awaits its reply. Errors read "timed out after N ms",
  // "connection refused: …", "reply body larger than N bytes" and curl's own texts.
  runtime::Task<Result<Response>> send(Request req) const;

  // Shorthands.
  runtime::Task<Result<Response>> get(std::string url, Headers headers = {}) const;
  runtime::Task<Result<Response>> post_form(std::string url, std::string form, Headers headers = {}) const;
};

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (for form bodies and query values).
std::string url_encode(std::string_view s);
// "a=1&b=2" from pairs, each side encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace kavri::http
