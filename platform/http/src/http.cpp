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

namespace {

using runtime::ascii_lower;
using runtime::trim;

using Reply = Result<Response>;

struct Transfer {
  Request req;
  Response resp;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  runtime::OneShotSender<Reply> tx;
  std::shared_ptr<std::atomic<bool>> abandoned;
  bool too_big = false;
  bool refused = false;
  std::size_t body_bytes = 0;
  char errbuf[CURL_ERROR_SIZE] = {};

  Transfer(Request r, runtime::OneShotSender<Reply> t, std::shared_ptr<std::atomic<bool>> a)
      : req(std::move(r)), tx(std::move(t)), abandoned(std::move(a)) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body_bytes + len > t->req.max_body) {
    t->too_big = true;
    return 0;  // makes curl stop with a write error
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

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  // A new status line starts a new reply (after 100 Continue or a followed redirect):
  // keep only the headers of the final one.
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();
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
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, r.timeout.count())));
    if (r.connect_timeout)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, r.connect_timeout->count())));
    if (r.stall_timeout) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, r.stall_timeout->count())));
    }
    if (r.roots_pem) {
      curl_blob blob{const_cast<char*>(r.roots_pem->data()), r.roots_pem->size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);

    std::string method = r.method.empty() ? "GET" : r.method;
    if (method == "GET" && r.body.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (method == "POST" || !r.body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());  // r outlives the transfer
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
      long ver = 0;
      curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &ver);
      t.resp.http_version = ver == CURL_HTTP_VERSION_2_0 ? "2"
                            : ver == CURL_HTTP_VERSION_3 ? "3"
                            : ver == CURL_HTTP_VERSION_1_0 ? "1.0"
                                                           : "1.1";
      return std::move(t.resp);
    }
    if (t.too_big) return fail("reply body larger than {} bytes", t.req.max_body);
    if (t.refused) return fail("reply body not accepted");
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // The low-speed limit ends the exchange before the whole limit: a stall.
      curl_off_t total_us = 0;
      curl_easy_getinfo(t.easy, CURLINFO_TOTAL_TIME_T, &total_us);
      if (t.req.stall_timeout && total_us / 1000 < t.req.timeout.count() &&
          std::string_view(t.errbuf).find("too slow") != std::string_view::npos)
        return fail(ErrorKind::kTimedOut, "stalled: no data for {} s", std::max<long long>(1, t.req.stall_timeout->count()));
      // No connection made yet: the connect limit (when shorter) is the one that ran out.
      curl_off_t connected = 0;
      curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0 && t.req.connect_timeout && *t.req.connect_timeout < t.req.timeout)
        return fail(ErrorKind::kTimedOut, "connect: timed out after {} ms", t.req.connect_timeout->count());
      return fail(ErrorKind::kTimedOut, "timed out after {} ms", t.req.timeout.count());
    }
    std::string detail = t.errbuf[0] ? std::string(trim(t.errbuf)) : std::string(curl_easy_strerror(code));
    if (code == CURLE_COULDNT_CONNECT) return fail("connect: {}", detail);
    return fail("{}", detail);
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
      // Waiters that left (cancelled or dropped) free their transfers.
      for (auto it = active.begin(); it != active.end();) {
        if (it->second->abandoned->load() || it->second->tx.is_closed()) {
          curl_multi_remove_handle(multi_, it->first);
          it = active.erase(it);
        } else {
          ++it;
        }
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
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

std::optional<std::string_view> Response::header(std::string_view name) const {
  std::string want = ascii_lower(name);
  for (const auto& [n, v] : headers)
    if (n == want) return std::string_view(v);
  return std::nullopt;
}

Client::Client() { (void)engine(); }

runtime::Task<Result<Response>> Client::send(Request req) const {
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

runtime::Task<Result<Response>> Client::get(std::string url, Headers headers) const {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  co_return co_await send(std::move(r));
}

runtime::Task<Result<Response>> Client::post_form(std::string url, std::string form, Headers headers) const {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(form);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  co_return co_await send(std::move(r));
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
