/*
 * Runs a store's requests through the retry policy and checks the replies, with the parsers and
 * encoders this needs. Each attempt gets a newly built request, with the store's time limits where
 * it set none, and a failed attempt takes its bytes out of the caller's counter. A streamed range
 * adds a writer task beside the exchange; the two share a locked queue that pauses the reply when
 * writing lags. Ranged replies are checked against the span and version asked for, either whole or
 * at the head. Refusals become errors built from the store's code, the body or the status.
 */
#include "common.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "kavri/objstore/sigv4.hpp"
#include "kavri/runtime/text.hpp"
#include "kavri/runtime/waiters.hpp"

namespace kavri::objstore::detail {

using namespace std::chrono_literals;

http::RetryPolicy retry_policy(const RetryConfig& retry) {
  http::RetryConfig c;
  // The setting counts retries, the policy counts attempts: 3 retries make 4 attempts. A negative
  // setting counts as 0, so at least one attempt is allowed.
  c.max_attempts = std::max(0, retry.max_retries) + 1;
  c.base_delay = retry.base_delay;
  c.max_delay = retry.max_delay;
  c.max_retry_after = retry.max_retry_after;
  return http::RetryPolicy(c, retry.clock);
}

namespace {

// The store's limits on a request that set none of its own.
void with_limits(http::Request& req, const RetryConfig& retry) {
  // A timeout equal to the library's default cannot be told from one never set, so asking for
  // exactly that value also gives the store's limit.
  if (req.timeout == http::kDefaultTimeout) req.timeout = retry.request_timeout;
  if (!req.connect_timeout) req.connect_timeout = retry.connect_timeout;
  if (req.first_byte_timeout == http::kDefaultFirstByteTimeout) req.first_byte_timeout = retry.first_byte_timeout;
  if (!req.stall_timeout) req.stall_timeout = retry.stall_timeout;
}

// One attempt whose reply body is counted into `arrived` as it comes; an attempt that fails or
// whose reply is not a 200 or 206 takes its bytes back.
Task<Result<http::Response>> counted_attempt(http::Client client, http::Request req,
                                             std::shared_ptr<std::atomic<std::uint64_t>> arrived) {
  struct Counted {
    std::string body;
    std::uint64_t n = 0;
  };
  // Shared with the sink, so the bytes are still at hand here after the request has been moved
  // into the client. It stays null when the request brought its own sink, and then nothing is
  // counted.
  std::shared_ptr<Counted> counted;
  if (!req.body_sink && !req.flow_sink) {
    counted = std::make_shared<Counted>();
    req.body_sink = [counted, arrived](std::string_view piece) {
      counted->body.append(piece);
      counted->n += piece.size();
      arrived->fetch_add(piece.size());
      return true;
    };
  }
  Result<http::Response> last = co_await client.send(std::move(req));
  if (counted) {
    // The sink took the body, so it is put back where callers look for it.
    if (last) last->body = std::move(counted->body);
    // Otherwise 40 bytes of a failed attempt and 100 of the next would show as 140.
    if (!last || (last->status != 200 && last->status != 206)) arrived->fetch_sub(counted->n);
  }
  co_return last;
}

}  // namespace

Task<Result<http::Response>> send(const http::Client& client, const RetryConfig& retry, bool idempotent,
                                  BuildRequest build, std::shared_ptr<std::atomic<std::uint64_t>> arrived) {
  http::RetryPolicy::Build each = [retry, build = std::move(build)]() -> Result<http::Request> {
    auto req = build();
    if (!req) return req;
    with_limits(*req, retry);
    return req;
  };
  // Without a counter the policy sends by itself; with one, each attempt has to go through
  // counted_attempt.
  if (!arrived) return retry_policy(retry).send(client, idempotent, std::move(each));
  http::RetryPolicy::Attempt counted = [client, each = std::move(each), arrived]() -> Task<Result<http::Response>> {
    auto req = each();
    // This lambda is no coroutine, so an early error needs a small one to become a Task. The error
    // is passed as a parameter because the coroutine's frame keeps parameters, while captures
    // would go away with the inner lambda.
    if (!req) return [](Error e) -> Task<Result<http::Response>> { co_return fail(std::move(e)); }(std::move(req).error());
    return counted_attempt(client, std::move(*req), arrived);
  };
  return retry_policy(retry).run(idempotent, std::move(counted));
}

namespace {

// How one attempt of a streamed ranged read went. The HTTP client's thread only queues the
// body's pieces; a task of the attempt's own writes them on the blocking pool, so a slow write
// never holds up the client's other transfers. Above kQueueHigh bytes not yet written the
// reply pauses, and goes on once the writes bring it under kQueueLow.
struct RangeAttempt {
  // The waiters are built on m, so m has to stay declared first. The client's callbacks, the
  // writer task and range_attempt all change the state below, and do so under m.
  RangeAttempt() : waiters(m) {}
  std::mutex m;
  runtime::Waiters waiters;
  long status = 0;
  bool taking = false;          // the head was found right: body bytes go to the writer
  std::uint64_t expect = 0;     // bytes the reply's range names
  std::uint64_t received = 0;   // bytes taken from the client
  std::uint64_t written = 0;    // bytes the writer has written
  std::deque<std::string> queue;
  std::size_t queued = 0;       // taken and not yet written
  bool paused = false;
  bool ended = false;           // the exchange is over: the writer ends with the queue
  std::optional<Error> refused; // the head's check or a write failed
  std::string error_body;       // of a reply that is not the range
  std::shared_ptr<http::Flow> flow = std::make_shared<http::Flow>();
};

// Bytes of an error reply beyond this are still accepted but not kept.
constexpr std::size_t kErrorBodyCap = 64 * 1024;
constexpr std::size_t kRangePiece = 256 * 1024;
// A few pieces per range: the disk keeps up with loopback, and eight ranges in flight hold
// no more than about 20 MiB.
constexpr std::size_t kQueueHigh = 2 * 1024 * 1024;
// Well below kQueueHigh, so a resumed reply can run for a while before it pauses again.
constexpr std::size_t kQueueLow = 1024 * 1024;
// Bytes of queued pieces one job on the blocking pool writes at most.
constexpr std::size_t kWriteBatch = 1024 * 1024;

Result<std::uint64_t> range_head(const StreamedRange& read, long status, const http::Headers& headers);

// Writes the attempt's queued pieces in order until the exchange is over and the queue empty,
// or a write fails.
Task<void> write_pieces(std::shared_ptr<RangeAttempt> at, std::shared_ptr<StreamedRange> read) {
  auto ready = [at] { return !at->queue.empty() || at->ended || at->refused; };
  while (true) {
    co_await at->waiters.async_wait(ready, boost::asio::use_awaitable);
    // Pieces are moved out under the lock and written without it, so the client can go on
    // queueing. They still count in queued until written, which keeps the limit true for bytes in
    // the batch too.
    std::vector<std::string> batch;
    std::uint64_t from = 0;
    {
      std::lock_guard lk(at->m);
      // The wait is over, so an empty queue here means that the exchange has ended.
      if (at->refused || at->queue.empty()) break;
      std::size_t bytes = 0;
      // The first piece is taken whatever its size, or one larger than kWriteBatch would never
      // leave the queue. Of 256 KiB pieces a batch holds four.
      while (!at->queue.empty() && (batch.empty() || bytes + at->queue.front().size() <= kWriteBatch)) {
        bytes += at->queue.front().size();
        batch.push_back(std::move(at->queue.front()));
        at->queue.pop_front();
      }
      // One batch runs at a time and in order of arrival, so the bytes written so far are the
      // offset of the next piece.
      from = at->written;
    }
    // The job owns its pieces and a share of read, so it needs nothing from this task while it
    // runs on the pool.
    auto job = [read, batch = std::move(batch), from]() -> Result<std::uint64_t> {
      std::uint64_t off = from;
      for (const std::string& piece : batch) {
        if (auto w = read->write(off, piece); !w) return fail(std::move(w).error());
        off += piece.size();
      }
      return off - from;
    };
    auto wrote = co_await runtime::spawn_blocking(std::move(job));
    std::lock_guard lk(at->m);
    if (!wrote) {
      // flow_sink sees this and refuses the pieces that follow.
      at->refused = std::move(wrote).error();
      // A paused reply is asked again so that it ends on the refusal.
      if (at->paused) at->flow->resume();
      break;
    }
    at->written += *wrote;
    at->queued -= static_cast<std::size_t>(*wrote);
    if (read->range.arrived) read->range.arrived->fetch_add(*wrote);
    // A pause cannot last: it began with at least kQueueHigh bytes queued, and writing those
    // brings the count down to kQueueLow.
    if (at->paused && at->queued <= kQueueLow) {
      at->paused = false;
      at->flow->resume();
    }
  }
}

// One attempt with a state of its own, so nothing of a failed attempt reaches the next. on_head
// checks the range, flow_sink queues the body, write_pieces writes it, and the result is judged
// when both sides have ended. last_written is set only on success.
Task<Result<http::Response>> range_attempt(http::Client client, http::Request req, std::shared_ptr<StreamedRange> read,
                                           std::shared_ptr<std::uint64_t> last_written) {
  auto at = std::make_shared<RangeAttempt>();
  req.on_head = [at, read](long status, const http::Headers& headers, std::string_view) {
    std::lock_guard lk(at->m);
    at->status = status;
    // Not an error yet: flow_sink first collects the body, which may hold the store's own code and
    // message.
    if (status != 200 && status != 206) return;
    auto n = range_head(*read, status, headers);
    if (!n) {
      at->refused = std::move(n).error();
      return;
    }
    at->expect = *n;
    at->taking = true;
  };
  req.flow = at->flow;
  req.flow_sink = [at, read](long, std::string_view piece) {
    std::lock_guard lk(at->m);
    if (at->status != 200 && at->status != 206) {
      if (at->error_body.size() < kErrorBodyCap) at->error_body.append(piece.substr(0, kErrorBodyCap - at->error_body.size()));
      return http::SinkAnswer::kTaken;
    }
    if (!at->taking || at->refused) return http::SinkAnswer::kRefuse;
    // received never passes expect, so the subtraction cannot wrap. With 100 bytes expected and 90
    // received, a piece of 20 is refused whole.
    if (piece.size() > at->expect - at->received) {
      at->refused = Error(ErrorKind::kOther, fmt::format("{}: the store sent more than the range", read->what));
      at->waiters.notify_all_locked();
      return http::SinkAnswer::kRefuse;
    }
    // Tested before the piece is added, so the queue can pass the limit by up to one piece. The
    // piece held back is neither queued nor counted; the count relies on its being offered again
    // after the resume.
    if (at->queued >= kQueueHigh) {
      at->paused = true;
      return http::SinkAnswer::kPause;
    }
    at->queue.emplace_back(piece);
    at->queued += piece.size();
    at->received += piece.size();
    at->waiters.notify_all_locked();
    return http::SinkAnswer::kTaken;
  };
  // Leaves room for an error body even when the range is small, and stays within size_t where that
  // is narrower than 64 bits.
  req.max_body = static_cast<std::size_t>(std::min<std::uint64_t>(read->range.length + kErrorBodyCap, SIZE_MAX));
  // Larger pieces than the library's 16 KiB: fewer writes per range, still a bounded hold.
  if (!req.buffer_size) req.buffer_size = kRangePiece;
  auto ex = co_await boost::asio::this_coro::executor;
  auto pieces = write_pieces(at, read);
  // Started before the exchange, so that early pieces are written while later ones still arrive; a
  // reply paused on a full queue depends on it.
  auto writer = runtime::spawn(ex, std::move(pieces));
  // Aborts the writer if this coroutine is destroyed while it waits. It refers to writer, so it
  // has to be declared after it and is then destroyed first.
  struct StopWriter {
    const runtime::JoinHandle<void>& h;
    ~StopWriter() { h.abort(); }
  } stop{writer};
  Result<http::Response> last = co_await client.send(std::move(req));
  {
    std::lock_guard lk(at->m);
    // Without this and the notice below, the writer would wait on an empty queue and the join
    // would not return.
    at->ended = true;
    // What a failed exchange left queued counts for nothing: it is not written.
    if (!last) at->queue.clear();
    at->waiters.notify_all_locked();
  }
  (void)co_await writer.join();
  // The writer has ended, so its count and any refusal are final from here on.
  std::lock_guard lk(at->m);
  auto take_back = [&] {
    if (read->range.arrived) read->range.arrived->fetch_sub(at->written);
  };
  // Checked first: a refused head or write ends the exchange as an error of the client's own.
  if (at->refused) {
    take_back();
    co_return fail(*at->refused);
  }
  if (!last) {
    take_back();
    co_return fail(last.error().context(read->what));
  }
  // Goes back as a reply and not as an error, so the policy sees the status and send_range can
  // hand the body on as a refusal.
  if (last->status != 200 && last->status != 206) {
    take_back();
    last->body = std::move(at->error_body);
    co_return last;
  }
  // Catches a reply that ended early but looked complete to the client, such as 80 bytes of a
  // range of 100.
  if (at->written != at->expect) {
    take_back();
    co_return fail("{}: the store sent {} bytes of the {} its range names", read->what, at->written, at->expect);
  }
  *last_written = at->written;
  co_return last;
}

}  // namespace

// Each attempt writes the range again from offset 0, so the writer has to accept the same offset
// more than once. A refusal by status is a value in the result; a failed exchange, check or write
// is an error.
Task<Result<RangeReply>> send_range(const http::Client& client, const RetryConfig& retry, BuildRequest build,
                                    StreamedRange read) {
  auto shared = std::make_shared<StreamedRange>(std::move(read));
  // The policy returns only the reply, so the successful attempt leaves its count here.
  auto written = std::make_shared<std::uint64_t>(0);
  http::RetryPolicy::Attempt each = [client, retry, build = std::move(build), shared, written]() -> Task<Result<http::Response>> {
    auto req = build();
    if (!req) return [](Error e) -> Task<Result<http::Response>> { co_return fail(std::move(e)); }(std::move(req).error());
    with_limits(*req, retry);
    return range_attempt(client, std::move(*req), shared, written);
  };
  auto r = co_await retry_policy(retry).run(true, std::move(each));
  if (!r) co_return fail(r.error());
  RangeReply out;
  if (r->status != 200 && r->status != 206) {
    out.refusal = std::move(*r);
  } else {
    out.written = *written;
  }
  co_return out;
}

ListPage list_page(replies::RawList raw) {
  ListPage page;
  for (auto& o : raw.objects) page.objects.push_back({Path::listed(std::move(o.key)), o.size, std::move(o.etag), o.modified});
  // Folders lose their trailing slashes: photos/2024/ becomes photos/2024. A prefix of slashes
  // alone leaves nothing and is dropped.
  for (auto& p : raw.prefixes) {
    while (p.ends_with('/')) p.pop_back();
    if (!p.empty()) page.prefixes.push_back(Path::listed(std::move(p)));
  }
  page.next_token = std::move(raw.next);
  return page;
}

bool ok_status(long s) { return s >= 200 && s <= 299; }

// if_match is held without quotes, so the header's are taken off before the two are compared. A
// reply without an ETag passes, as there is nothing to compare.
Result<void> same_version(std::string_view what, const std::optional<std::string>& if_match,
                          std::optional<std::string_view> etag) {
  if (!if_match) return {};
  auto sent = unquote(etag.value_or(""));
  if (!sent.empty() && sent != *if_match)
    return fail("{}: the object changed while it was read (ETag \"{}\", not \"{}\")", what, sent, *if_match);
  return {};
}

// Called for each page with its entry count and next token, to stop a listing that grows too large
// or does not end. The entry total is checked on the last page too, the page count is not: with
// max_pages 3, a third page passes without a token and fails with one.
Result<void> PageGuard::next(std::size_t entries, const std::optional<std::string>& token) {
  ++pages_;
  entries_ += entries;
  if (entries_ > limits_.max_entries)
    return fail("{}: more than {} entries; list a narrower folder", what_, limits_.max_entries);
  if (!token) return {};
  if (pages_ >= limits_.max_pages) return fail("{}: the store sent more than {} pages", what_, limits_.max_pages);
  // Digests keep the memory per page small whatever the length of the store's tokens.
  auto d = sigv4::sha256(*token);
  // Compared with all the tokens seen, so a cycle over several pages is caught as well as a direct
  // repeat.
  if (!seen_.emplace(reinterpret_cast<const char*>(d.data()), d.size()).second)
    return fail("{}: the store repeated an earlier page token", what_);
  return {};
}

namespace {

// The whole text has to be digits: 12 is read, while an empty text, 12x, -1 or a value beyond 64
// bits gives none.
std::optional<std::uint64_t> u64_of(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ContentRange {
  std::uint64_t first = 0, last = 0;
  std::optional<std::uint64_t> total;  // none for "*"
};

// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*".
std::optional<ContentRange> parse_content_range(std::string_view v) {
  v = runtime::trim(v);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v = runtime::trim(v.substr(6));
  auto dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = u64_of(v.substr(0, dash)), last = u64_of(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange cr{*first, *last, std::nullopt};
  auto total = v.substr(slash + 1);
  if (total != "*") {
    cr.total = u64_of(total);
    // The last byte is inclusive, so the total has to be greater: 0-99/100 is valid, 0-99/99 is
    // not.
    if (!cr.total || *cr.total <= *last) return std::nullopt;
  }
  return cr;
}

}  // namespace

Result<std::string> ranged_body(std::string_view what, http::Response&& r, GetRange range) {
  // Needs a length above 0; get_range answers an empty range before any request is made.
  const std::uint64_t want_last = range.offset + range.length - 1;
  if (r.status == 200) {
    // Only a range that covers the whole object may come back whole.
    if (range.offset != 0 || r.body.size() > range.length) return fail("{}: the store ignored the byte range", what);
    return std::move(r.body);
  }
  auto header = r.header("content-range");
  if (!header) return fail("{}: the store sent no Content-Range", what);
  auto cr = parse_content_range(*header);
  // Shorter than asked only where the object ends.
  bool same = cr && cr->first == range.offset && cr->last <= want_last &&
              (cr->last == want_last || (cr->total && *cr->total == cr->last + 1));
  if (!same) return fail("{}: the store sent another range ({})", what, *header);
  std::uint64_t n = cr->last - cr->first + 1;
  if (r.body.size() > n) return fail("{}: the store sent more than the range", what);
  // Holds the body to its own header, so a reply cut short is not taken for the end of the object.
  if (r.body.size() < n) return fail("{}: the store sent {} bytes of the {} its range names", what, r.body.size(), n);
  return std::move(r.body);
}

namespace {

// Bytes the reply whose head this is will carry, when it is the range asked for of the version
// asked for: the checks ranged_body makes of a whole reply, made before its body.
Result<std::uint64_t> range_head(const StreamedRange& read, long status, const http::Headers& headers) {
  auto header = [&](std::string_view name) -> std::optional<std::string_view> {
    // Names are compared exactly, so the headers have to arrive with lower-case names.
    for (const auto& [n, v] : headers)
      if (n == name) return std::string_view(v);
    return std::nullopt;
  };
  const auto& what = read.what;
  const GetRange& range = read.range;
  KAVRI_TRY(same_version(what, read.if_match, header("etag")));
  const std::uint64_t want_last = range.offset + range.length - 1;
  if (status == 200) {
    // Only a range that covers the whole object may come back whole.
    auto len = header("content-length");
    // Without a length the reply runs to the end of the range.
    std::uint64_t n = range.length;
    if (len)
      if (auto named = u64_of(runtime::trim(*len))) n = *named;
    // An object of 30 bytes may answer a range of 50 at offset 0 with a plain 200; the same reply
    // to offset 10 is refused.
    if (range.offset != 0 || n > range.length) return fail("{}: the store ignored the byte range", what);
    return n;
  }
  auto h = header("content-range");
  if (!h) return fail("{}: the store sent no Content-Range", what);
  auto cr = parse_content_range(*h);
  bool same = cr && cr->first == range.offset && cr->last <= want_last &&
              (cr->last == want_last || (cr->total && *cr->total == cr->last + 1));
  if (!same) return fail("{}: the store sent another range ({})", what, *h);
  // This becomes expect in range_attempt, which bounds what the sink takes and is compared with
  // what was written.
  return cr->last - cr->first + 1;
}

}  // namespace

std::string trim_body(std::string_view body) {
  auto t = std::string(runtime::trim(body));
  if (t.size() > 300) {
    t.resize(300);
    t += "…";
  }
  return t;
}

ErrorKind refusal_kind(long status, const std::optional<replies::StoreError>& err) {
  static constexpr std::string_view kDeniedCodes[] = {"SignatureDoesNotMatch", "InvalidAccessKeyId", "AuthorizationFailure",
                                                      "AuthenticationFailed",  "AccessDenied",       "invalid_grant",
                                                      "invalid_client",        "unauthorized_client"};
  static constexpr std::string_view kMissingCodes[] = {"NoSuchBucket", "ContainerNotFound", "NoSuchKey", "BlobNotFound"};
  // The store's code goes before the status because it is more exact: a 400 with invalid_grant is
  // a denial, though 400 alone gives kOther. An unlisted code falls through to the status.
  if (err) {
    for (auto c : kDeniedCodes)
      if (err->code == c) return ErrorKind::kDenied;
    for (auto c : kMissingCodes)
      if (err->code == c) return ErrorKind::kNotFound;
  }
  if (status == 401 || status == 403) return ErrorKind::kDenied;
  if (status == 404) return ErrorKind::kNotFound;
  return ErrorKind::kOther;
}

Error refused(std::string_view op, std::string_view subject, const http::Response& r,
              std::optional<replies::StoreError> err) {
  std::string status = fmt::format("{} {}", r.status, reason_phrase(r.status));
  std::string head = subject.empty() ? std::string(op) : fmt::format("{} {}", op, subject);
  std::string text;
  // The store's code tells the most, so it goes first, with its message if there is one; a code
  // read from a header has none. The trimmed body comes next, and the bare status is the last
  // resort.
  if (err && !err->code.empty()) {
    text = err->message.empty() ? fmt::format("{}: {} ({})", head, err->code, status)
                                : fmt::format("{}: {}: {} ({})", head, err->code, err->message, status);
  } else if (auto b = trim_body(r.body); !b.empty()) {
    text = fmt::format("{}: {}: {}", head, status, b);
  } else {
    text = fmt::format("{}: {}", head, status);
  }
  return Error(refusal_kind(r.status, err), std::move(text));
}

std::optional<std::uint64_t> header_u64(const http::Response& r, std::string_view name) {
  auto h = r.header(name);
  // A missing, empty, partly numeric or overflowing value gives none, so callers can tell it from
  // a true 0.
  if (!h || h->empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(h->data(), h->data() + h->size(), v);
  if (ec != std::errc() || p != h->data() + h->size()) return std::nullopt;
  return v;
}

std::string unquote(std::string_view s) {
  // Quotes go only as a pair at both ends, so a weak tag such as W/"abc" stays whole.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return std::string(s.substr(1, s.size() - 2));
  return std::string(s);
}

http::Client client_for(const std::optional<std::string>& local_address) {
  return local_address ? http::Client(*local_address) : http::Client();
}

Result<UrlParts> parse_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("no scheme in {}", url);
  UrlParts u;
  u.scheme = runtime::ascii_lower(url.substr(0, sep));
  for (char c : u.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return fail("bad scheme in {}", url);
  auto rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  u.path = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  // User info before the last @ is dropped, so it cannot end up in the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority, port;
  // An IPv6 host has colons of its own, so its port is looked for only after the bracket. The
  // brackets stay in the host, where url_of needs them.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("bad IPv6 host in {}", url);
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail("bad host in {}", url);
      port = authority.substr(close + 2);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  u.host = runtime::ascii_lower(host);
  for (char c : u.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%')
      return fail("bad host in {}", url);
  // A colon with nothing after it counts as no port.
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) return fail("bad port in {}", url);
    // A default port stays unset, so a URL that spells it out and one that does not give the same
    // parts.
    bool dflt = (u.scheme == "https" && v == 443) || (u.scheme == "http" && v == 80);
    if (!dflt) u.port = static_cast<std::uint16_t>(v);
  }
  return u;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

}  // namespace kavri::objstore::detail

namespace kavri::objstore::detail {

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups of four: 14 bytes reserve 20 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
  }
  // With one byte left, M (0x4D) fills the top 8 of 24 bits and gives T and Q; two padding signs
  // complete the group.
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return out;
}

// The result is not meant for base64_decode, which knows neither - nor _ and wants the padding.
std::string base64url_encode(std::string_view in) {
  std::string s = base64_encode(in);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Strict: whitespace is refused, the length has to divide by 4, and padding may stand only at the
// end, two signs at most. An empty input gives an empty string, not none.
std::optional<std::string> base64_decode(std::string_view in) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char c : in) {
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad) return std::nullopt;
    const char* p = std::strchr(kB64, c);
    // strchr also finds the zero that ends the table, so a zero byte in the input has to be ruled
    // out by itself.
    if (!p || c == '\0') return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(p - kB64);
    bits += 6;
    // bits counts the low bits of acc not yet given out; older ones are masked off. In TQ==, T and
    // Q make 1232 in 12 bits, and shifting by 4 gives 77, which is M.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (pad > 2 || (in.size() % 4) != 0) return std::nullopt;
  return out;
}

// The fixed English names keep the text the same in any locale, and the time is UTC, as HTTP dates
// and x-ms-date require.
std::string http_date_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace kavri::objstore::detail
