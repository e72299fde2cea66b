// Helpers shared by the Drive client's files: request defaults, the form encoding and the
// answer texts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/http/retry.hpp"
#include "kavri/s3/gdrive_client.hpp"

namespace kavri::s3::gdrive::detail {

// A per-request limit long enough to mean "none": the watchdogs end such requests.
inline constexpr Duration kNoLimit = std::chrono::hours(24 * 7);

// The one place where a Drive step waits before it goes again: the one HTTP retry policy
// (kavri/http/retry.hpp) with Drive's budget of `attempts` in all, the back-off starting at
// `first_wait` and doubling (each wait jittered into its upper half on the options' jitter),
// a longer Retry-After of the failed answer honoured, slept on the session's clock. Every
// Drive request (the authorised request), the folder creates that look up before going again,
// and the resumable upload's requests go through it; what counts as worth another attempt is
// the policy's for requests, the upload's own for its stream.
class RetryBudget {
 public:
  RetryBudget(const DriveSession& s, int attempts, Duration first_wait);
  // After attempt `attempt` (from 0) failed with `last` (none: a failure of our own side):
  // true, once the wait is over, when another may go.
  Task<bool> wait_before_next(int attempt, const Result<http::Response>* last = nullptr);

 private:
  http::RetryPolicy policy_;
  int attempts_;
  int waits_ = 0;
};
// One Drive request's budget: three attempts in all, backing off 1 s, then 2 s.
RetryBudget request_retries(const DriveSession& s);

// A request with the session's client settings: no redirects, the connect limit.
http::Request base_request(const DriveHttp& http, std::string method, std::string url);
void set_limit(http::Request& r, std::optional<Duration> limit);

// application/x-www-form-urlencoded (WHATWG): letters, digits and * - . _ kept, space as '+'.
std::string form_encode_component(std::string_view s);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// Percent-encodes a path segment (an id inside a URL path).
std::string path_segment(std::string_view s);

// "{label}: HTTP {status} {reason} {clipped body}"
std::string http_error(std::string_view label, const http::Response& r);
// A header value when every byte is printable ASCII or a tab.
std::optional<std::string> printable_header(const http::Response& r, std::string_view name);

// "bytes A-B/T" of a partial answer: the first and last byte and the complete length (none
// for "*"); nothing for any other text.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view v);

// One files.list page: its files and the next page's token.
Result<std::vector<FileMeta>> read_file_list(std::string_view label, const http::Response& r,
                                             std::optional<std::string>& next_page);

// An item found by a fresh walk from the root, with the folder it was found in.
struct FreshItem {
  FileMeta meta;
  std::string parent_id;
};
// The item at a trimmed path, looked up from the root whatever the cache holds; a cached id
// that differs fails (the item moved or was replaced since it was listed).
Task<Result<std::optional<FreshItem>>> resolve_fresh(const DriveSession& s, std::string path, KindFilter f);

// The target of a browser's request to the loopback listener: the second word of its first
// line (read as UTF-8 with replacements), empty when there is none.
std::string loopback_target(std::string_view bytes);
// The query pairs of a target, form-decoded; a later key replaces an earlier one.
Result<std::map<std::string, std::string>> target_query(std::string_view target);

// One streamed files.get?alt=media ("download"): its answer, with every attempt and wait of the
// authorised request, must come within the answer deadline ("download stalled waiting for
// Drive's response"), and each next chunk within the chunk wait ("download stalled (no bytes
// for 2 minutes)"), both on the watch clock; a status outside 2xx gives "download: HTTP {} {}"
// with the status (and its reason phrase when `with_reason`) and the clipped answer. Each chunk
// goes to `sink` before the next is waited for; `restart` marks the first chunk of an answer
// asked for again after one broke off, whose bytes replace all before. Returns the bytes of the
// last answer.
using ChunkSink = std::function<Task<Result<void>>(std::string chunk, bool restart)>;
Task<Result<std::uint64_t>> stream_media(const DriveSession& s, const std::string& id, bool with_reason,
                                         ChunkSink sink);

// Opens a resumable upload session for a new file `name` in `folder_id`, or for new content
// of `existing_id`; its length may stay unknown until the last chunk names it. Returns the
// session URI, which is on the upload host.
Task<Result<std::string>> start_session(const DriveSession& s, std::optional<std::string> existing_id,
                                        std::string folder_id, std::string name, std::optional<std::uint64_t> size);

// Splits "a/b/c" into ("a/b", "c"); "c" into ("", "c").
std::pair<std::string, std::string> split_last(const std::string& trimmed);

}  // namespace kavri::s3::gdrive::detail
