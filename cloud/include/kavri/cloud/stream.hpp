// Streamed exchanges over the project's HTTP client: a reply whose head comes first and whose
// body is then read piece by piece as it arrives (the transfer pauses while a few MiB wait
// unread), and a request body pulled piece by piece from a source of undeclared length.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <kavri/http/http.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::cloud {

// The next piece of a request body, none at its end, or the error that aborts the request
// (the exchange then fails with "request body: {}").
using PieceSource = std::function<runtime::Task<Result<std::optional<std::string>>>()>;

class ReplyBody {
 public:
  struct State;
  explicit ReplyBody(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ReplyBody(ReplyBody&&) noexcept = default;
  ReplyBody& operator=(ReplyBody&&) noexcept = default;
  ~ReplyBody();  // stops the exchange when the body was not read to its end
  // The next piece; none once the body ended; an error when the exchange failed meanwhile.
  runtime::Task<Result<std::optional<std::string>>> next();

 private:
  std::shared_ptr<State> st_;
};

struct StreamedReply {
  long status = 0;
  http::Headers headers;  // lower-case names
  std::string http_version;
  ReplyBody body;

  std::optional<std::string_view> header(std::string_view name) const;
  // The declared Content-Length, when valid.
  std::optional<std::uint64_t> content_length() const;
};

// Sends `req` and yields once the reply's head is in. `req` must not carry a sink or flow.
runtime::Task<Result<StreamedReply>> open_reply(http::Client client, http::Request req);

// Sends `req` with its body pulled from `source` (at most two pieces wait); the reply as
// Client::send gives it.
runtime::Task<Result<http::Response>> send_streamed_body(http::Client client, http::Request req, PieceSource source);

}  // namespace kavri::cloud
