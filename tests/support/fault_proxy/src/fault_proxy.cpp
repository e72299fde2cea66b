// The fault proxy: it reads each request and the upstream's answer whole (test objects are
// small), forwards the request byte for byte, then writes the answer itself, so that a fault
// can cut, slow or rewrite it.
#include "kavri/test_proxy/fault_proxy.hpp"

#include <atomic>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kavri/runtime/text.hpp"

namespace kavri::test_proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Completion token that returns the error code as the first element of a tuple instead of
// throwing, so a broken connection is an ordinary branch at each `co_await`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Marks the listing tokens that came from the page faults. `serve` looks for it in a target to
// tell a request for a follow-up page from the first one; a scripted token without this text is
// forwarded to the upstream like any other request.
constexpr std::string_view kTokenMark = "kavri-proxy-page";

// An answer held whole, either parsed by `forward` or made up by `serve`. The body is kept without
// chunk framing, so it can be cut or rewritten before `head_text` gives it a fresh length.
struct Answer {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // without framing headers
  std::optional<std::string> head_length;                    // a HEAD answer's Content-Length
  std::string body;
};

// A scripted fault with its progress. It is shared by pointer, so a request that already took it
// can finish after `clear()` drops it from the list. The counters, `page` and `next_token` change
// only under `State::m`.
struct Entry {
  Fault f;
  int matched = 0;
  int acted = 0;
  std::optional<Answer> page;  // the listing page repeated by the page faults
  // Counts the pages answered: the number in the token for kEndlessPages, the index into `tokens`
  // (modulo its size) for kRepeatPages.
  std::size_t next_token = 0;
};

bool iequals(std::string_view a, std::string_view b) { return runtime::ascii_lower(a) == runtime::ascii_lower(b); }

std::string_view reason_of(int status) {
  switch (status) {
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// Any status other than 503 and 429 carries the code InternalError, so a scripted 404 does too.
std::string error_body(int status) {
  std::string_view code = status == 503 ? "SlowDown" : status == 429 ? "TooManyRequests" : "InternalError";
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>{}</Code><Message>refused by the fault proxy</Message></Error>", code);
}

// "bytes a-b/t" naming other bytes of the same length.
std::string shifted_range(std::string_view v) {
  unsigned long long a = 0, b = 0;
  char total[64] = "*";
  std::string s(v);
  if (std::sscanf(s.c_str(), "bytes %llu-%llu/%63s", &a, &b, total) < 2) return "bytes 1-1/*";
  unsigned long long t = std::strtoull(total, nullptr, 10);
  // A range that ends at the last byte moves down and others move up, so "bytes 5-9/10" becomes
  // "bytes 4-8/10" and "bytes 0-4/10" becomes "bytes 1-5/10". The "*" test comes first because `t`
  // is 0 for an unknown total.
  if (total[0] != '*' && b + 1 >= t && a > 0) return fmt::format("bytes {}-{}/{}", a - 1, b - 1, total);
  return fmt::format("bytes {}-{}/{}", a + 1, b + 1, total);
}

// Writes the framing anew: the length comes from the body as it is now, which may have been
// unchunked or rewritten since the upstream sent it. 204 and 304 have no body and get no length.
std::string head_text(const Answer& a, bool head_request) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", a.status, a.reason);
  for (auto& [k, v] : a.headers) out += fmt::format("{}: {}\r\n", k, v);
  // A HEAD answer has no body to measure, so the upstream's own length is repeated, or none is
  // sent if it gave none.
  if (head_request) {
    if (a.head_length) out += fmt::format("Content-Length: {}\r\n", *a.head_length);
  } else if (a.status != 204 && a.status != 304) {
    out += fmt::format("Content-Length: {}\r\n", a.body.size());
  }
  return out + "\r\n";
}

}  // namespace

// Shared by the proxy object, the accept loop and every connection, each holding a `shared_ptr`,
// so a connection still being served keeps it alive after the proxy is gone.
struct FaultProxy::State {
  // Port 0 lets the system choose a free port; `self()` and `port()` read it back from the
  // acceptor.
  explicit State(asio::io_context& ctx, std::uint16_t up)
      : acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), upstream(up) {}
  tcp::acceptor acceptor;
  std::uint16_t upstream;
  std::string self() const { return fmt::format("http://127.0.0.1:{}", acceptor.local_endpoint().port()); }
  // Guards `faults`, `seen` and the progress in each entry. It is never held across a `co_await`,
  // where a suspended coroutine would keep other requests locked out.
  mutable std::mutex m;
  std::vector<std::shared_ptr<Entry>> faults;
  std::vector<Seen> seen;

  // Chooses the fault for a request and uses up one of its turns in the same locked step, so two
  // connections cannot take the same turn. Entries are tried in the order they were added; null
  // means pass through.
  std::shared_ptr<Entry> pick(std::string_view method, std::string_view target) {
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    std::lock_guard lk(m);
    for (auto& e : faults) {
      auto& mt = e->f.match;
      if (!mt.method.empty() && mt.method != method) continue;
      if (!mt.path.empty() && path.find(mt.path) == std::string_view::npos) continue;
      if (!mt.query.empty() && query.find(mt.query) == std::string_view::npos) continue;
      // The callback runs with `m` held, so it must not call `add`, `clear`, `seen` or `count` on
      // this proxy: the mutex is not recursive.
      if (mt.when && !mt.when(target)) continue;
      // Counts the matches that reach this entry; a request taken by an earlier entry is not among
      // them. With skip 1 and times 2, the first match passes, the second and third are acted on,
      // and the fourth goes on to later entries.
      if (e->matched++ < mt.skip) continue;
      if (mt.times >= 0 && e->acted >= mt.times) continue;
      ++e->acted;
      return e;
    }
    return nullptr;
  }
};

namespace {

// Sends one request over a new upstream connection and reads the whole answer. It returns nothing
// when the connection fails or a sized or chunked body is cut short, which `serve` turns into a
// reset. The strings are taken by value because the coroutine needs them after it suspends.
runtime::Task<std::optional<Answer>> forward(std::uint16_t port, std::string self, std::string raw, bool head) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket up(ex);
  auto [ec] = co_await up.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (ec) {
    std::fprintf(stderr, "[fault-proxy] connect to upstream: %s\n", ec.message().c_str());
    co_return std::nullopt;
  }
  auto [ec2, n] = co_await asio::async_write(up, asio::buffer(raw), kTuple);
  (void)n;
  if (ec2) {
    std::fprintf(stderr, "[fault-proxy] write to upstream: %s\n", ec2.message().c_str());
    co_return std::nullopt;
  }
  // The answer's head, then its body by Content-Length, chunks, or up to the end of the stream.
  std::string buf;
  auto [ec3, n3] = co_await asio::async_read_until(up, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
  if (ec3) {
    std::fprintf(stderr, "[fault-proxy] read from upstream: %s\n", ec3.message().c_str());
    co_return std::nullopt;
  }
  // The read may have gone past the blank line. `n3` counts up to and including it, and what stays
  // in `buf` is the start of the body.
  std::string headv = buf.substr(0, n3);
  buf.erase(0, n3);
  Answer a;
  auto line_end = headv.find("\r\n");
  std::string_view first = std::string_view(headv).substr(0, line_end);
  auto sp1 = first.find(' ');
  if (sp1 == std::string_view::npos) co_return std::nullopt;
  // For "HTTP/1.1 206 Partial Content" the first space is at 8, the status is the three characters
  // from 9 and the reason starts at 13. A line without a reason gets "X".
  a.status = std::atoi(std::string(first.substr(sp1 + 1, 3)).c_str());
  a.reason = first.size() > sp1 + 5 ? std::string(first.substr(sp1 + 5)) : std::string("X");
  std::optional<std::uint64_t> length;
  bool chunked = false;
  std::string up_url = fmt::format("http://127.0.0.1:{}", port);
  // Stops at the blank line that closes the head, where `pos + 2` equals `n3`.
  for (std::size_t pos = line_end + 2; pos + 2 < n3;) {
    auto e = headv.find("\r\n", pos);
    std::string_view l = std::string_view(headv).substr(pos, e - pos);
    pos = e + 2;
    auto c = l.find(':');
    if (c == std::string_view::npos) continue;
    std::string name(l.substr(0, c));
    std::string_view vv = l.substr(c + 1);
    while (!vv.empty() && (vv.front() == ' ' || vv.front() == '\t')) vv.remove_prefix(1);
    std::string value(vv);
    if (iequals(name, "content-length")) {
      // Length and transfer encoding steer the reading below but are not copied to `headers`, or
      // the client would get them beside the length `head_text` writes.
      length = std::stoull(value);
      if (head) a.head_length = value;
      continue;
    }
    if (iequals(name, "transfer-encoding")) {
      chunked = runtime::ascii_lower(value).find("chunked") != std::string::npos;
      continue;
    }
    // These concern the upstream connection only; how long the client's lasts is decided in
    // `serve`.
    if (iequals(name, "connection") || iequals(name, "keep-alive")) continue;
    // A URL of the upstream (an upload session's Location) names the proxy instead.
    for (auto at = value.find(up_url); at != std::string::npos; at = value.find(up_url, at)) {
      value.replace(at, up_url.size(), self);
      // Steps over the inserted URL. Upstream port 4012 and proxy port 40123 would otherwise match
      // again inside the replacement and loop forever.
      at += self.size();
    }
    a.headers.emplace_back(std::move(name), std::move(value));
  }
  // These answers end with their head whatever length they state; waiting for a body would stall.
  if (head || a.status == 204 || a.status == 304 || (a.status >= 100 && a.status < 200)) co_return a;
  if (chunked) {
    while (true) {
      auto [e1, n1] = co_await asio::async_read_until(up, asio::dynamic_buffer(buf), "\r\n", kTuple);
      if (e1) co_return std::nullopt;
      // Parsing stops at the first character that is not a hex digit, so the line end or a chunk
      // extension does no harm: "1a" gives 26.
      std::uint64_t size = std::strtoull(buf.substr(0, n1).c_str(), nullptr, 16);
      buf.erase(0, n1);
      // Two more than the size, for the line break that follows the data of a chunk; it is read
      // and dropped with the chunk.
      if (buf.size() < size + 2) {
        std::size_t have = buf.size();
        buf.resize(size + 2);
        auto [e2, m2] = co_await asio::async_read(up, asio::buffer(buf.data() + have, size + 2 - have), kTuple);
        if (e2 || have + m2 < size + 2) co_return std::nullopt;
      }
      a.body += buf.substr(0, size);
      buf.erase(0, size + 2);
      if (size == 0) break;  // trailers are not used by these servers
    }
  } else if (length) {
    if (buf.size() < *length) {
      std::size_t have = buf.size();
      buf.resize(*length);
      auto [e2, m2] = co_await asio::async_read(up, asio::buffer(buf.data() + have, *length - have), kTuple);
      if (e2 || have + m2 < *length) co_return std::nullopt;
    }
    a.body = buf.substr(0, *length);
  } else {
    // With neither chunks nor a length, the body runs until the upstream closes, so a failing read
    // is the normal way out.
    while (true) {
      char chunk[65536];
      auto [e2, m2] = co_await up.async_read_some(asio::buffer(chunk), kTuple);
      buf.append(chunk, m2);
      if (e2) break;
    }
    a.body = std::move(buf);
  }
  co_return a;
}

// Lingering with a zero timeout makes the close abort the connection, so the client sees a reset
// and not an orderly end. Errors are ignored because the peer may already have gone.
void reset(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

// Serves the requests of one connection in turn: read, pick a fault, get an answer, record it,
// then write it as the fault demands. Any failed read or write ends the connection.
runtime::Task<void> serve(tcp::socket s, std::shared_ptr<FaultProxy::State> st) {
  // Requests are read as bytes and forwarded byte for byte: what the client signed is what
  // the server sees.
  std::string buf;
  while (true) {
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
    if (ec) co_return;
    // A view into `buf`, which the resize below may move, so the method and target are copied out
    // first.
    std::string_view headv(buf.data(), n);
    auto line_end = headv.find("\r\n");
    std::string_view first = headv.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) co_return;
    std::string method(first.substr(0, sp1));
    std::string target(first.substr(sp1 + 1, sp2 - sp1 - 1));
    // The body is sized by Content-Length alone; without that header it counts as empty.
    std::size_t want = 0;
    bool keep = true;
    for (std::size_t pos = line_end + 2; pos + 2 < n;) {
      auto e = headv.find("\r\n", pos);
      std::string_view l = headv.substr(pos, e - pos);
      pos = e + 2;
      auto c = l.find(':');
      if (c == std::string_view::npos) continue;
      std::string name = runtime::ascii_lower(l.substr(0, c));
      std::string_view v = l.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      if (name == "content-length") want = std::stoull(std::string(v));
      if (name == "connection" && runtime::ascii_lower(v).find("close") != std::string::npos) keep = false;
    }
    if (buf.size() < n + want) {
      std::size_t have = buf.size();
      buf.resize(n + want);
      auto [ec2, m] = co_await asio::async_read(s, asio::buffer(buf.data() + have, n + want - have), kTuple);
      if (ec2 || have + m < n + want) co_return;
    }
    std::string raw = buf.substr(0, n + want);
    // Bytes past this request belong to the next one on the connection and stay for the next turn
    // of the loop.
    buf.erase(0, n + want);
    bool head = method == "HEAD";
    Seen seen{method, target, 0, false, runtime::Clock::now()};
    boost::system::error_code peer_ec;
    auto peer = s.remote_endpoint(peer_ec);
    if (!peer_ec) seen.from = peer.address().to_string();
    auto fault = st->pick(method, target);
    seen.faulted = fault != nullptr;
    // The default means nothing without a fault, so each use of `act` tests `fault` as well.
    Action act = fault ? fault->f.action : Action::kStatus;
    std::optional<Answer> ans;
    // Answered here; the upstream never sees the request.
    if (fault && act == Action::kStatus) {
      Answer a;
      a.status = fault->f.status;
      a.reason = std::string(reason_of(a.status));
      a.headers.emplace_back("Content-Type", "application/xml");
      if (!fault->f.retry_after.empty()) a.headers.emplace_back("Retry-After", fault->f.retry_after);
      a.body = error_body(a.status);
      ans = std::move(a);
    } else if (fault && (act == Action::kEndlessPages || act == Action::kRepeatPages)) {
      std::optional<Answer> page;
      {
        std::lock_guard lk(st->m);
        // The upstream does not know the tokens made here, so a request that carries one gets the
        // saved page. Any other request, such as the first, goes upstream.
        if (target.find(kTokenMark) != std::string::npos) page = fault->page;
      }
      if (!page) page = co_await forward(st->upstream, st->self(), raw, head);
      if (page) {
        std::lock_guard lk(st->m);
        // Saved once, before the token is put in, so each repeat starts from the upstream's own
        // text.
        if (!fault->page) fault->page = page;
        // Endless pages get the suffixes -0, -1, -2 and so on; repeated pages with tokens a and b
        // get a, b, a. `add` makes sure `tokens` is not empty, so the modulo has a divisor.
        std::string token = act == Action::kEndlessPages
                                ? fmt::format("{}-{}", kTokenMark, fault->next_token++)
                                : fault->f.tokens[fault->next_token++ % fault->f.tokens.size()];
        page->body = promise_more_pages(std::move(page->body), token);
      }
      ans = std::move(page);
    } else {
      // No lock is held here, so the step may call the proxy itself. The request is not yet in
      // `seen`.
      if (fault && act == Action::kBefore && fault->f.before) co_await fault->f.before();
      ans = co_await forward(st->upstream, st->self(), raw, head);
    }
    // Taken before the answer is altered or cut, so a kReset request keeps the status of the
    // answer; 0 remains only when there was no answer at all.
    if (ans) seen.status = ans->status;
    {
      std::lock_guard lk(st->m);
      // Recorded before anything is written, so a test that has received its answer will find the
      // request in `seen()`.
      st->seen.push_back(seen);
    }
    if (!ans) {
      reset(s);
      co_return;
    }
    if (fault && act == Action::kLieRange) {
      for (auto& [k, v] : ans->headers)
        if (iequals(k, "content-range")) v = shifted_range(v);
    }
    if (fault && act == Action::kLieVersion) {
      for (auto& [k, v] : ans->headers)
        if (iequals(k, "etag")) v = "\"kavri-proxy-other-version\"";
    }
    std::string headtext = head_text(*ans, head);
    std::string_view body = head ? std::string_view{} : std::string_view(ans->body);
    if (fault && act == Action::kReset) {
      // The head still states the full length, so the client can tell that the body is short. A
      // `reset_after` beyond the body sends all of it and then resets.
      std::string out = headtext + std::string(body.substr(0, std::min(fault->f.reset_after, body.size())));
      (void)co_await asio::async_write(s, asio::buffer(out), kTuple);
      reset(s);
      co_return;
    }
    if (fault && act == Action::kTrickle) {
      auto [e1, w1] = co_await asio::async_write(s, asio::buffer(headtext), kTuple);
      (void)w1;
      if (e1) co_return;
      // A step of zero would never move `at` forward.
      std::size_t step = std::max<std::size_t>(1, fault->f.trickle_bytes);
      for (std::size_t at = 0; at < body.size(); at += step) {
        // Waits before each piece, the first included: 10 bytes at 4 a time go out as 4, 4 and 2
        // after three waits.
        co_await runtime::sleep(fault->f.trickle_every);
        auto [e2, w2] = co_await asio::async_write(s, asio::buffer(body.substr(at, step)), kTuple);
        (void)w2;
        if (e2) co_return;
      }
    } else {
      std::string out = headtext + std::string(body);
      auto [e3, w3] = co_await asio::async_write(s, asio::buffer(out), kTuple);
      (void)w3;
      if (e3) co_return;
    }
    if (!keep) {
      boost::system::error_code ignored;
      // Ends the sending side after the full answer; the socket closes when the coroutine returns
      // and destroys it.
      s.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// Gives each connection its own coroutine, so one that trickles or awaits a test's step does not
// hold up the others. An accept error ends the loop.
runtime::Task<void> accept_loop(std::shared_ptr<FaultProxy::State> st) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto [ec, s] = co_await st->acceptor.async_accept(kTuple);
    if (ec) co_return;
    runtime::spawn(ex, serve(std::move(s), st));
  }
}

// Sets an element's text, trying in order the self-closed form, the open and close pair, and
// insertion before the last `end`. A body with none of these stays as it is.
void replace_or_insert(std::string& body, std::string_view open, std::string_view close, std::string_view empty,
                       std::string_view end, std::string_view value) {
  std::string el = fmt::format("{}{}{}", open, value, close);
  // Searching for an empty string succeeds at position 0, so the length is tested as well.
  if (auto e = body.find(empty); !empty.empty() && e != std::string::npos) {
    body.replace(e, empty.size(), el);
    return;
  }
  if (auto a = body.find(open); a != std::string::npos) {
    auto b = body.find(close, a);
    if (b != std::string::npos) {
      body.replace(a, b + close.size() - a, el);
      return;
    }
  }
  if (auto e = body.rfind(end); e != std::string::npos) body.insert(e, el);
}

}  // namespace

std::string promise_more_pages(std::string body, std::string_view token) {
  if (body.find("<ListBucketResult") != std::string::npos) {
    replace_or_insert(body, "<IsTruncated>", "</IsTruncated>", "", "</ListBucketResult>", "true");
    replace_or_insert(body, "<NextContinuationToken>", "</NextContinuationToken>", "<NextContinuationToken/>",
                      "</ListBucketResult>", token);
    return body;
  }
  if (body.find("<EnumerationResults") != std::string::npos) {
    replace_or_insert(body, "<NextMarker>", "</NextMarker>", "<NextMarker/>", "</EnumerationResults>", token);
    return body;
  }
  // Parsing without exceptions gives a value that is not an object for other text, which is then
  // returned unchanged. Any JSON object gets the token, whether or not it is a listing.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    j["nextPageToken"] = std::string(token);
    return j.dump();
  }
  return body;
}

FaultProxy::FaultProxy(runtime::Runtime& rt, std::uint16_t upstream_port)
    : state_(std::make_shared<State>(rt.context(), upstream_port)) {
  // The acceptor is already listening once `state_` exists, so `port()` and `url()` work as soon
  // as the constructor returns.
  loop_ = rt.spawn(accept_loop(state_));
}

FaultProxy::~FaultProxy() {
  // The loop is stopped and waited for before the acceptor it uses is closed. Connections already
  // accepted are not waited for.
  loop_.abort();
  (void)loop_.wait();
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

std::uint16_t FaultProxy::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FaultProxy::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }

void FaultProxy::add(Fault f) {
  auto e = std::make_shared<Entry>();
  e->f = std::move(f);
  // Done before the entry is published, as `serve` divides by the number of tokens.
  if (e->f.tokens.empty()) e->f.tokens.emplace_back("kavri-proxy-page-a");
  std::lock_guard lk(state_->m);
  state_->faults.push_back(std::move(e));
}

// Drops the faults but keeps the record of requests.
void FaultProxy::clear() {
  std::lock_guard lk(state_->m);
  state_->faults.clear();
}

std::vector<Seen> FaultProxy::seen() const {
  std::lock_guard lk(state_->m);
  return state_->seen;
}

std::size_t FaultProxy::count(std::string_view method, std::string_view piece) const {
  std::lock_guard lk(state_->m);
  std::size_t n = 0;
  // Looks in the whole target as sent, so `piece` must be percent-encoded and may lie in the
  // query.
  for (auto& s : state_->seen) n += (method.empty() || s.method == method) && s.target.find(piece) != std::string::npos;
  return n;
}

}  // namespace kavri::test_proxy
