// Loopback redirect listener (native-app redirect on 127.0.0.1) of the browser sign-in.
#include "kavri/auth/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include <map>

#include "kavri/runtime/text.hpp"

namespace kavri::auth {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 8192;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() + 0 && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

runtime::Task<Result<tcp::socket>> accept_one(tcp::acceptor& a) {
  auto [ec, s] = co_await a.async_accept(kTuple);
  if (ec) co_return fail("accept: {}", ec.message());
  co_return std::move(s);
}

runtime::Task<Result<std::string>> read_once(tcp::socket& s) {
  std::string buf(kReadBuffer, '\0');
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
  if (ec == asio::error::eof) co_return std::string();
  if (ec) co_return fail("read: {}", ec.message());
  buf.resize(n);
  co_return buf;
}

// The second word of the request line; empty when there is none.
std::string request_target(std::string_view req) {
  std::string_view line = req.substr(0, req.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  while (i < line.size() && !is_space(line[i])) ++i;
  while (i < line.size() && is_space(line[i])) ++i;
  std::size_t start = i;
  while (i < line.size() && !is_space(line[i])) ++i;
  return std::string(line.substr(start, i - start));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(part), std::string());
    } else {
      out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
  }
  return out;
}

Result<Redirect> read_redirect(std::string_view raw_query, std::string_view expected_state) {
  std::map<std::string, std::string> params;
  for (auto& [k, v] : parse_query(raw_query)) params[k] = std::move(v);  // a later pair wins
  if (params.empty()) return fail("no authorization code in the redirect");
  if (auto e = params.find("error"); e != params.end()) {
    std::string desc = params.count("error_description") ? params["error_description"] : "";
    std::string text = fmt::format("authorization error: {} {}", e->second, desc);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return fail("{}", text);
  }
  if (!params.count("code") || !params.count("state")) return fail("no authorization code in the redirect");
  if (params["state"] != expected_state) return fail("state mismatch on the OAuth redirect (possible CSRF) — aborted");
  Redirect r;
  r.code = params["code"];
  if (auto s = params.find("kc_action_status"); s != params.end()) r.kc_action_status = s->second;
  return r;
}

Page result_page(bool refused, const std::optional<std::string>& action,
                 const std::optional<std::string>& kc_action_status) {
  if (refused) return {action ? "Setup failed" : "Sign-in failed", "You can close this tab."};
  if (!action) return {"Signed in ✓", "kavri has your sign-in. You can close this tab."};
  const char* back = "You can return to kavri and close this tab.";
  if (!kc_action_status || *kc_action_status == "success") return {"Done ✓", back};
  if (*kc_action_status == "cancelled") return {"Setup cancelled", back};
  return {"Setup failed", back};
}

std::string loopback_page_html(std::string_view title, std::string_view message) {
  std::string t = runtime::html_escape(title);
  std::string m = runtime::html_escape(message);
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>{}</title></head>"
      "<body style=\"font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;text-align:center\">"
      "<h2>{}</h2><p>{}</p></body></html>",
      t, t, m);
}

runtime::Task<Result<void>> write_loopback_reply(tcp::socket& s, std::string status, std::string body) {
  std::string reply = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(reply), kTuple);
  if (ec) co_return fail("{}", ec.message());
  if (n != reply.size()) co_return fail("failed to write whole buffer");
  co_return Result<void>{};
}

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::open(const runtime::Executor& ex) {
  boost::system::error_code ec;
  tcp::acceptor a(ex);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  if (a.open(ep.protocol(), ec); ec) return fail("bind loopback listener: {}", ec.message());
  if (a.bind(ep, ec); ec) return fail("bind loopback listener: {}", ec.message());
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("bind loopback listener: {}", ec.message());
  auto local = a.local_endpoint(ec);
  if (ec) return fail("{}", ec.message());
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(std::move(a), local.port()));
}

std::string LoopbackListener::redirect_uri() const { return fmt::format("http://127.0.0.1:{}/callback", port_); }

void LoopbackListener::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

runtime::Task<Result<Redirect>> LoopbackListener::wait_for_redirect(runtime::Clock::time_point deadline,
                                                                    std::string expected_state,
                                                                    std::optional<std::string> action,
                                                                    runtime::Duration read_timeout) {
  while (true) {
    auto left = deadline - runtime::Clock::now();
    if (left <= runtime::Duration::zero()) co_return fail(ErrorKind::kTimedOut, "timed out waiting for the browser redirect");
    auto accepted = co_await runtime::with_deadline(left, accept_one(acceptor_));
    if (!accepted) {
      if (!accepted.error().is(ErrorKind::kTimedOut)) co_return fail(accepted.error());
      co_return fail(ErrorKind::kTimedOut, "timed out waiting for the browser redirect");
    }
    tcp::socket sock = std::move(*accepted);
    // A connection that never sends its request (a browser's speculative connection)
    // must not hold up the real redirect.
    auto got = co_await runtime::with_deadline(std::min(read_timeout, deadline - runtime::Clock::now()), read_once(sock));
    if (!got) {
      if (!got.error().is(ErrorKind::kTimedOut)) co_return fail(got.error());
      continue;  // silent connection: drop it and keep waiting
    }
    std::string target = request_target(*got);
    if (!target.starts_with("/callback")) {
      (void)co_await write_loopback_reply(sock, "404 Not Found", "not found");
      continue;
    }
    if (target.find_first_of("#\r\n") != std::string::npos) co_return fail("bad redirect target: {}", target);
    auto q = target.find('?');
    std::string raw_query = q == std::string::npos ? std::string() : target.substr(q + 1);
    auto redirect = read_redirect(raw_query, expected_state);
    std::optional<std::string> status = redirect ? redirect->kc_action_status : std::nullopt;
    Page page = result_page(!redirect, action, status);
    (void)co_await write_loopback_reply(sock, "200 OK", loopback_page_html(page.title, page.message));
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    close();
    co_return redirect;
  }
}

}  // namespace kavri::auth
