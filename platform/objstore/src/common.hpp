// What the stores share: sending with retries, turning a refused reply into an error text that
// names the store's code, and header reading.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kavri/http/http.hpp"
#include "kavri/http/retry.hpp"
#include "kavri/objstore/replies.hpp"
#include "kavri/objstore/store.hpp"

namespace kavri::objstore::detail {

// Builds the request anew for each attempt (so each is signed with a fresh date).
using BuildRequest = std::function<Result<http::Request>()>;

// The one retry policy (kavri/http/retry.hpp) with the store's settings: idempotent requests
// are retried after 429, 5xx, a silent server and a dropped connection, with back-off and the
// store's Retry-After honoured; other requests go once. The request gets the store's limits.
// With `arrived`, the reply body's bytes are counted there as they arrive; an attempt whose
// reply is not a 200 or 206 (or that fails) takes its bytes back.
http::RetryPolicy retry_policy(const RetryConfig& retry);
Task<Result<http::Response>> send(const http::Client& client, const RetryConfig& retry, bool idempotent,
                                  BuildRequest build, std::shared_ptr<std::atomic<std::uint64_t>> arrived = {});

// "{op} {subject}: {Code}: {Message} ({status} {reason})", of kind kDenied for refused
// credentials or rights (401, 403, the stores' codes for them), kNotFound for a missing object,
// bucket or container (404, NoSuchBucket, ContainerNotFound), else kOther.
ErrorKind refusal_kind(long status, const std::optional<replies::StoreError>& err);
Error refused(std::string_view op, std::string_view subject, const http::Response& r,
              std::optional<replies::StoreError> err);

bool ok_status(long s);
// The body of a ranged read's reply, checked against the range asked for (`what` names the
// read in errors): a 206 must name in its Content-Range exactly the bytes asked for (ending
// short only where the object ends) and carry that many; a 200 (a store that sent the whole
// object) only does for a range from byte 0 that covers it. Any other status is left to the
// caller's refusal.
Result<std::string> ranged_body(std::string_view what, http::Response&& r, GetRange range);
// The version a 200 or 206 reply names (its ETag, `etag`) against the one the read is pinned
// to: a store that does not honour If-Match still names the version it sent. No ETag passes.
Result<void> same_version(std::string_view what, const std::optional<std::string>& if_match,
                          std::optional<std::string_view> etag);
// A ranged read whose body goes to `write` as it arrives (Store::read_range).
struct StreamedRange {
  std::string what;                     // "get {path} bytes {first}-{last}", for errors
  GetRange range;                       // its `arrived` counts the bytes written
  std::optional<std::string> if_match;  // the version the reply's ETag must name, when it names one
  RangeWriter write;
};
// What send_range ends with: the bytes written, or a reply of another status than 200 or 206
// (its body kept, for the caller's refusal).
struct RangeReply {
  std::uint64_t written = 0;
  std::optional<http::Response> refusal;
};
// Sends the read as send() does, retried on the same outcomes. Once each attempt's reply head
// is in, its ETag and Content-Range are checked as ranged_body checks them, before a byte of
// its body is written; a wrong one ends the read at once, not retried. An attempt that fails
// takes its bytes back from `range.arrived`; the next one writes again from 0. Each attempt's
// body is handed to `write` piece by piece on the blocking pool, the reply paused while 2 MiB
// wait to be written, so the read holds no more than that whatever the range's length.
Task<Result<RangeReply>> send_range(const http::Client& client, const RetryConfig& retry, BuildRequest build,
                                    StreamedRange read);

// A store's listing reply as a page: keys as listed, prefixes without their trailing "/".
ListPage list_page(replies::RawList raw);
// Keeps a paged listing within its bounds. After each page, next() says whether to go on:
// an error once the pages or entries pass the limits, or when the page token is one the store
// gave before (a store that cycles through old tokens would page for ever).
class PageGuard {
 public:
  PageGuard(std::string what, ListLimits limits) : what_(std::move(what)), limits_(limits) {}
  Result<void> next(std::size_t entries, const std::optional<std::string>& token);

 private:
  std::string what_;
  ListLimits limits_;
  std::size_t pages_ = 0;
  std::size_t entries_ = 0;
  std::set<std::string> seen_;  // digests of the tokens so far
};

std::optional<std::uint64_t> header_u64(const http::Response& r, std::string_view name);
std::string unquote(std::string_view s);
std::string trim_body(std::string_view body);

// A client for the configured source address (or the default).
http::Client client_for(const std::optional<std::string>& local_address);

// scheme://host[:port] and the rest, of an absolute http(s) URL.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;  // only when not the scheme's default
  std::string path;
};
Result<UrlParts> parse_url(std::string_view url);
bool is_loopback_host(std::string_view host);

}  // namespace kavri::objstore::detail

namespace kavri::objstore::detail {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);  // without padding
std::optional<std::string> base64_decode(std::string_view text);
// Now as an HTTP date, "Wed, 01 May 2024 10:00:00 GMT".
std::string http_date_now();

}  // namespace kavri::objstore::detail

namespace kavri::objstore::detail {

// Name-value pairs from alternating arguments. Coroutine calls take these instead of braced
// lists: g++ 12 cannot build a braced list holding a string literal as a coroutine argument.
inline void kv_add(http::Headers&) {}
template <class K, class V, class... R>
void kv_add(http::Headers& h, K&& k, V&& v, R&&... r) {
  h.emplace_back(std::string(std::forward<K>(k)), std::string(std::forward<V>(v)));
  kv_add(h, std::forward<R>(r)...);
}
template <class... A>
http::Headers kv(A&&... a) {
  http::Headers h;
  kv_add(h, std::forward<A>(a)...);
  return h;
}

}  // namespace kavri::objstore::detail
