// HTTP client over libcurl's multi interface. One thread owns the multi handle: it adds
// submitted transfers, drives them with curl_multi_poll and hands each finished reply
// back to the awaiting task through a one-shot channel. Tasks that stop waiting mark
// their transfer abandoned and the thread removes it.
#include "kavri/http/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::http {

struct ConnectionPool::State {
  CURLSH* share = nullptr;
  // One lock per kind of shared data; curl takes them from the client's thread and from
  // whichever thread attaches a request.
  std::recursive_mutex locks[CURL_LOCK_DATA_LAST];
};

namespace {

void pool_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ConnectionPool::State*>(user)->locks[data].lock();
}
void pool_unlock(CURL*, curl_lock_data data, void* user) { static_cast<ConnectionPool::State*>(user)->locks[data].unlock(); }

using runtime::ascii_lower;
using runtime::trim;

using Reply = Result<Response>;

struct Transfer {
  Request req;
  Response resp;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  runtime::OneShotSender<Reply> tx;
  std::shared_ptr<std::atomic<bool>> abandoned;
  bool too_big = false;
  bool refused = false;
  bool body_failed = false;
  bool head_told = false;
  bool answered = false;  // a byte of the reply came
  // The first-byte limit's reckoning: when the transfer was started, how much of the body was
  // out at the last look and when that changed.
  std::chrono::steady_clock::time_point started{};
  std::chrono::steady_clock::time_point moved{};
  curl_off_t sent = -1;
  std::size_t body_bytes = 0;
  std::size_t round_mark = 0;  // body_bytes when on_round was last called
  char errbuf[CURL_ERROR_SIZE] = {};

  Transfer(Request r, runtime::OneShotSender<Reply> t, std::shared_ptr<std::atomic<bool>> a)
      : req(std::move(r)), tx(std::move(t)), abandoned(std::move(a)) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (connect_to) curl_slist_free_all(connect_to);
  }
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->answered = true;
  if (t->body_bytes + len > t->req.max_body) {
    t->too_big = true;
    return 0;  // makes curl stop with a write error
  }
  if (t->req.flow_sink) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    switch (t->req.flow_sink(status, std::string_view(data, len))) {
      case SinkAnswer::kTaken:
        t->body_bytes += len;
        return len;
      case SinkAnswer::kPause:
        return CURL_WRITEFUNC_PAUSE;
      case SinkAnswer::kRefuse:
        t->refused = true;
        return 0;
    }
  }
  t->body_bytes += len;
  if (t->req.body_sink) {
    if (!t->req.body_sink(std::string_view(data, len))) {
      t->refused = true;
      return 0;
    }
    return len;
  }
  t->resp.body.append(data, len);
  return len;
}

size_t on_read(char* out, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // A body that waits for its source is our side's delay, not the server's.
  t->moved = std::chrono::steady_clock::now();
  long got = t->req.body_source(out, size * n);
  if (got == kBodyPause) return CURL_READFUNC_PAUSE;
  if (got < 0) {
    t->body_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(got);
}

std::string version_text(CURL* easy) {
  long ver = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &ver);
  return ver == CURL_HTTP_VERSION_2_0 ? "2" : ver == CURL_HTTP_VERSION_3 ? "3" : ver == CURL_HTTP_VERSION_1_0 ? "1.0" : "1.1";
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  t->answered = true;
  // A new status line starts a new reply (after 100 Continue or a followed redirect):
  // keep only the headers of the final one.
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();
    return len;
  }
  if (t->req.on_head && !t->head_told && (line == "\r\n" || line == "\n")) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // Interim replies (100 Continue) and followed redirects are not the final head.
    if (code >= 200 && !(t->req.follow_redirects && code >= 300 && code < 400)) {
      t->head_told = true;
      t->req.on_head(code, t->resp.headers, version_text(t->easy));
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->resp.headers.emplace_back(ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return len;
}

class Engine {
 public:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
  }
  ~Engine() {
    {
      std::lock_guard lk(m_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  Result<void> submit(std::unique_ptr<Transfer> t) {
    KAVRI_TRY(prepare(*t));
    {
      std::lock_guard lk(m_);
      pending_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
    return {};
  }
  void wakeup() { curl_multi_wakeup(multi_); }

 private:
  static Result<void> prepare(Transfer& t) {
    t.easy = curl_easy_init();
    if (!t.easy) return fail("cannot create a transfer");
    CURL* e = t.easy;
    const Request& r = t.req;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // The path goes out as given: "." and ".." segments are parts of object keys, and a signed
    // request must reach the URL that was signed.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     static_cast<long>(r.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    if (r.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    if (r.connect_timeout)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, r.connect_timeout->count())));
    if (r.stall_timeout) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, r.stall_timeout->count())));
    }
    if (r.pool) curl_easy_setopt(e, CURLOPT_SHARE, r.pool->state().share);
    if (r.roots_pem) {
      curl_blob blob{const_cast<char*>(r.roots_pem->data()), r.roots_pem->size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (r.local_address) {
      // "host!" takes the text as an address or host name, never as an interface name.
      std::string iface = "host!" + *r.local_address;
      curl_easy_setopt(e, CURLOPT_INTERFACE, iface.c_str());
    }
    if (r.connect_to) {
      // Only this transfer: the shared DNS cache stays as it was.
      t.connect_to = curl_slist_append(nullptr, r.connect_to->c_str());
      if (!t.connect_to) return fail("out of memory");
      curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connect_to);
    }
    if (r.buffer_size) {
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<std::size_t>(*r.buffer_size, 1024, 10u << 20)));
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE,
                       static_cast<long>(std::clamp<std::size_t>(*r.buffer_size, 16u << 10, 2u << 20)));
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);

    std::string method = r.method.empty() ? "GET" : r.method;
    const std::string_view body = r.shared_bytes ? *r.shared_bytes : r.shared_body ? std::string_view(*r.shared_body) : std::string_view(r.body);
    if ((r.body_source || r.flow_sink) && !r.flow) return fail("a streamed body needs a flow");
    if (r.body_source) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      if (r.body_source_length)
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*r.body_source_length));
    } else if (method == "GET" && body.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      // PUT and POST carry their length even when empty: stores refuse a bodiless PUT
      // without Content-Length (411).
      if (method == "POST" || method == "PUT" || !body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());  // r outlives the transfer
      }
    }
    for (const auto& [name, value] : r.headers) {
      if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
        return fail("header {} holds a line break or colon", name);
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      auto* next = curl_slist_append(t.header_list, line.c_str());
      if (!next) return fail("out of memory");
      t.header_list = next;
    }
    // No 100-continue pause before sending a body.
    if (auto* next = curl_slist_append(t.header_list, "Expect:")) t.header_list = next;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    return {};
  }

  static Reply outcome(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.resp.status);
      char* local_ip = nullptr;
      if (curl_easy_getinfo(t.easy, CURLINFO_LOCAL_IP, &local_ip) == CURLE_OK && local_ip) t.resp.local_address = local_ip;
      t.resp.http_version = version_text(t.easy);
      return std::move(t.resp);
    }
    if (t.too_big) return fail("reply body larger than {} bytes", t.req.max_body);
    if (t.body_failed) return fail("request body: {}", t.req.flow->failure());
    if (t.refused) return fail("reply body not accepted");
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // The low-speed limit ends the exchange before the whole limit: a stall.
      curl_off_t total_us = 0;
      curl_easy_getinfo(t.easy, CURLINFO_TOTAL_TIME_T, &total_us);
      bool unlimited = t.req.timeout.count() <= 0;
      if (t.req.stall_timeout && (unlimited || total_us / 1000 < t.req.timeout.count()) &&
          std::string_view(t.errbuf).find("too slow") != std::string_view::npos)
        return fail(ErrorKind::kNoAnswer, "stalled: no data for {} s", std::max<long long>(1, t.req.stall_timeout->count()));
      // No connection made yet: the connect limit (when shorter) is the one that ran out.
      curl_off_t connected = 0;
      curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0 && t.req.connect_timeout && (unlimited || *t.req.connect_timeout < t.req.timeout))
        return fail(ErrorKind::kUnreachable, "connect: timed out after {} ms", t.req.connect_timeout->count());
      return fail(ErrorKind::kTimedOut, "timed out after {} ms", t.req.timeout.count());
    }
    std::string detail = t.errbuf[0] ? std::string(trim(t.errbuf)) : std::string(curl_easy_strerror(code));
    if (code == CURLE_COULDNT_CONNECT) return fail(ErrorKind::kUnreachable, "connect: {}", detail);
    return fail(kind_of(code), "{}", detail);
  }

  // What a caller may act on, by curl's code.
  static ErrorKind kind_of(CURLcode code) {
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_INTERFACE_FAILED:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return ErrorKind::kUnreachable;
      case CURLE_GOT_NOTHING:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_PARTIAL_FILE:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        return ErrorKind::kClosed;
      default:
        return ErrorKind::kOther;
    }
  }

  static std::string limit_text(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000) : fmt::format("{} ms", d.count());
  }

  // The first-byte limit of a transfer still without a byte of its reply: none while it is
  // connecting (the connect limit rules then), else counted from the later of the request
  // going out and the last body byte handed over. Returns when it runs out.
  static std::optional<std::chrono::steady_clock::time_point> first_byte_due(Transfer& t, std::chrono::steady_clock::time_point now) {
    if (!t.req.first_byte_timeout || t.answered) return std::nullopt;
    curl_off_t pre_us = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pre_us);
    if (pre_us <= 0) return std::nullopt;
    curl_off_t up = 0;
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &up);
    if (up != t.sent) {
      t.sent = up;
      t.moved = now;
    }
    auto base = std::max(t.started + std::chrono::microseconds(pre_us), t.moved);
    return base + std::max<std::chrono::milliseconds>(*t.req.first_byte_timeout, std::chrono::milliseconds(1));
  }

  void run() {
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
    while (true) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard lk(m_);
        if (stop_) break;
        fresh.swap(pending_);
      }
      for (auto& t : fresh) {
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          (void)t->tx.send(fail("cannot start the transfer"));
          continue;
        }
        CURL* e = t->easy;
        t->started = t->moved = std::chrono::steady_clock::now();
        active.emplace(e, std::move(t));
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active.find(msg->easy_handle);
        if (it == active.end()) continue;
        CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_, msg->easy_handle);
        // The transfer (with the request's callbacks and what they hold) is freed before the
        // waiter wakes, so nothing of the request outlives the reply.
        Reply reply = outcome(*it->second, code);
        auto tx = std::move(it->second->tx);
        active.erase(it);
        (void)tx.send(std::move(reply));
      }
      // Waiters that left (cancelled or dropped) free their transfers; paused streamed
      // bodies whose flow was resumed go on; a server that does not answer in time ends its
      // exchange.
      const auto now = std::chrono::steady_clock::now();
      auto wake_at = now + std::chrono::milliseconds(1000);
      for (auto it = active.begin(); it != active.end();) {
        if (it->second->abandoned->load() || it->second->tx.is_closed()) {
          curl_multi_remove_handle(multi_, it->first);
          it = active.erase(it);
        } else if (auto due = first_byte_due(*it->second, now); due && *due <= now) {
          curl_multi_remove_handle(multi_, it->first);
          Reply reply = fail(ErrorKind::kNoAnswer, "no answer within {}", limit_text(*it->second->req.first_byte_timeout));
          auto tx = std::move(it->second->tx);
          it = active.erase(it);
          (void)tx.send(std::move(reply));
        } else {
          if (due) wake_at = std::min(wake_at, *due);
          else if (it->second->req.first_byte_timeout && !it->second->answered)
            wake_at = std::min(wake_at, now + std::min<std::chrono::milliseconds>(*it->second->req.first_byte_timeout, std::chrono::milliseconds(1000)) / 4);
          Transfer& t = *it->second;
          // Resuming can deliver held pieces at once, so the round's hand-on comes after it.
          if (t.req.flow && t.req.flow->take_resume()) curl_easy_pause(it->first, CURLPAUSE_CONT);
          if (t.req.on_round && t.body_bytes != t.round_mark) {
            t.round_mark = t.body_bytes;
            t.req.on_round();
          }
          ++it;
        }
      }
      auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - std::chrono::steady_clock::now()).count();
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::clamp<long long>(wait_ms, 1, 1000)), nullptr);
    }
    for (auto& [e, t] : active) curl_multi_remove_handle(multi_, e);
  }

  CURLM* multi_ = nullptr;
  std::mutex m_;
  bool stop_ = false;
  std::deque<std::unique_ptr<Transfer>> pending_;
  std::thread thread_;
};

Engine& engine() {
  static Engine e;
  return e;
}

// Marks the transfer abandoned when the awaiting task leaves before the reply.
struct AbandonGuard {
  std::shared_ptr<std::atomic<bool>> flag;
  bool done = false;
  ~AbandonGuard() {
    if (!done) {
      flag->store(true);
      engine().wakeup();
    }
  }
};

}  // namespace

ConnectionPool::ConnectionPool() : st_(std::make_unique<State>()) {
  (void)engine();  // curl's global set-up first
  st_->share = curl_share_init();
  curl_share_setopt(st_->share, CURLSHOPT_LOCKFUNC, pool_lock);
  curl_share_setopt(st_->share, CURLSHOPT_UNLOCKFUNC, pool_unlock);
  curl_share_setopt(st_->share, CURLSHOPT_USERDATA, st_.get());
  curl_share_setopt(st_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

ConnectionPool::~ConnectionPool() {
  if (st_->share) curl_share_cleanup(st_->share);
}

void Flow::resume() {
  wanted_.store(true);
  engine().wakeup();
}

void Flow::set_failure(std::string why) {
  std::lock_guard lk(m_);
  failure_ = std::move(why);
}

std::string Flow::failure() const {
  std::lock_guard lk(m_);
  return failure_;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  std::string want = ascii_lower(name);
  for (const auto& [n, v] : headers)
    if (n == want) return std::string_view(v);
  return std::nullopt;
}

Client::Client() { (void)engine(); }

Client::Client(std::string local_address) : local_address_(std::move(local_address)) { (void)engine(); }

namespace {

// The request's whole road, reading nothing of the client: a client is often a temporary
// (`Client().get(url)`) gone before the task first runs.
runtime::Task<Result<Response>> send_request(Request req) {
  auto [tx, rx] = runtime::oneshot<Reply>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto t = std::make_unique<Transfer>(std::move(req), std::move(tx), flag);
  if (auto ok = engine().submit(std::move(t)); !ok) co_return fail(ok.error());
  AbandonGuard guard{flag};
  auto got = co_await rx.recv();
  guard.done = true;
  if (!got) co_return fail(got.error());
  co_return std::move(*got);
}

}  // namespace

// Not coroutines: what the request takes from the client is copied into it before the task
// is handed back.
runtime::Task<Result<Response>> Client::send(Request req) const {
  if (!req.local_address && local_address_) req.local_address = local_address_;
  return send_request(std::move(req));
}

runtime::Task<Result<Response>> Client::get(std::string url, Headers headers) const {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return send(std::move(r));
}

runtime::Task<Result<Response>> Client::post_form(std::string url, std::string form, Headers headers) const {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(form);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return send(std::move(r));
}

std::string url_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += url_encode(k);
    out.push_back('=');
    out += url_encode(v);
  }
  return out;
}

}  // namespace kavri::http
