// Google sign-in for a Drive integration: the OAuth 2.0 authorization-code flow of native
// applications with PKCE (S256) and a loopback redirect. A listener on 127.0.0.1 waits for
// the browser to come back with the code; the code is exchanged at the token endpoint and
// the account's address read from about.get.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "internal.hpp"
#include "kavri/core/base64.hpp"
#include "kavri/core/strict_json.hpp"
#include "kavri/core/userdirs.hpp"
#include "kavri/runtime/text.hpp"
#include "kavri/s3/gdrive_client.hpp"

namespace kavri::s3::gdrive {

namespace asio = runtime::asio;
using asio::ip::tcp;

namespace {

// This scope covers files the application created or was given by the user, not the whole Drive,
// so other items stay invisible to it.
constexpr std::string_view kScope = "https://www.googleapis.com/auth/drive.file";

// The three texts the browser may be shown; nothing from the redirect ever reaches the page.
constexpr std::string_view kPageFailed = "Authorization failed.";
constexpr std::string_view kPageRetry = "Authorization failed — return to kavri and try again.";
constexpr std::string_view kPageConnected = "Google Drive is connected — you can close this tab and return to kavri.";

// The message is placed in the HTML without escaping, so pass only fixed texts such as the
// constants above.
std::string signin_page(std::string_view message) {
  return fmt::format(
      "<!doctype html><meta charset=utf-8><title>kavri</title><body "
      "style=\"font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;text-align:center\"><h2>kavri</h2>"
      "<p>{}</p></body>",
      message);
}

// Content-Length counts bytes, which matters because the pages hold a dash of several bytes. The
// text lives in the coroutine's frame, so the buffer stays valid until the write ends.
Task<void> write_loopback_response(tcp::socket& sock, std::string_view status, std::string_view body) {
  std::string all = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
  // asio::async_write repeats partial writes until every byte is out; its error is ignored.
  (void)co_await asio::async_write(sock, asio::buffer(all), asio::as_tuple(asio::use_awaitable));
}

// Returns -1 for anything but a hex digit, which form_decode uses to recognise a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-urlencoded decoding: "+" is a space, %XX a byte; a malformed escape stays as written.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      // Both digits must lie within the text: "%2F" decodes to 2 * 16 + 15 = 47, a slash, while
      // "%2" at the end and "%zz" are copied as written.
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Wraps the bytes in a response only to reuse body_text and its replacement of broken UTF-8.
std::string lossy_utf8(std::string_view b) {
  http::Response r;
  r.body = std::string(b);
  return body_text(r);
}

// `page` is a view and owns nothing, so it must refer to text that outlives the outcome, as the
// page constants do.
struct Outcome {
  Result<std::string> code;
  std::string_view page;
};

Outcome judge_callback(const std::map<std::string, std::string>& q, const std::string& state) {
  // A null pointer means the key is absent, which keeps it apart from a key that is present with
  // an empty value.
  auto get = [&](const char* k) -> const std::string* {
    auto it = q.find(k);
    return it == q.end() ? nullptr : &it->second;
  };
  if (const std::string* err = get("error")) {
    const std::string* desc = get("error_description");
    // Without a description the text ends in a space, which the trim below removes.
    std::string text = fmt::format("{} {}", *err, desc ? *desc : std::string());
    return {fail("Google authorization error: {}", runtime::trim(text)), kPageFailed};
  }
  const std::string* code = get("code");
  const std::string* st = get("state");
  if (!code || !st) return {fail("no authorization code in the redirect"), kPageRetry};
  // The state is random for each sign-in, so a redirect belonging to another attempt does not
  // match and its code is not used.
  if (*st != state) return {fail("state mismatch on the OAuth redirect (possible CSRF) — aborted"), kPageRetry};
  return {*code, kPageConnected};
}

}  // namespace

// The query pairs of a request target, decoded; a later key replaces an earlier one.
Result<std::map<std::string, std::string>> detail::target_query(std::string_view target) {
  // Control characters, spaces and DEL are refused, while bytes from 0x80 up pass. The variable
  // must be unsigned, or those high bytes would be negative and fail the first test.
  for (unsigned char c : target)
    if (c < 0x21 || c == 0x7f) return fail("invalid character in the target");
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  if (auto h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Pairs are split before decoding, so an escaped "&" or "=" stays inside its value:
    // "code=4%2F0a%3Db" gives the key "code" and the value "4/0a=b".
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    // UTF-8 is repaired after decoding, since the escapes themselves can produce broken bytes.
    out[lossy_utf8(key)] = lossy_utf8(value);
  }
  return out;
}

// Takes the second word of the first line: "GET /callback?code=x HTTP/1.1" gives
// "/callback?code=x". Empty input or a single word gives an empty string, which drive_connect
// answers with a 404.
std::string detail::loopback_target(std::string_view bytes) {
  std::string text = lossy_utf8(bytes);
  std::string_view line = text;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  std::size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t e = i;
    while (e < line.size() && !is_space(line[e])) ++e;
    if (word == 1) return std::string(line.substr(i, e - i));
    i = e;
  }
  return {};
}

// The hash is taken over the verifier's text as it is later sent, not over the random bytes behind
// it. The token endpoint repeats this calculation, so both must use the same string.
std::string pkce_challenge(std::string_view verifier) {
  auto digest = core::sha256(verifier);
  return core::base64url_encode(digest);
}

// `n` is the number of random bytes, not of characters: 32 bytes encode to 43 characters, not
// counting padding, which is the shortest verifier PKCE allows.
Result<std::string> random_token(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `got` until the buffer is full.
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("csprng: {}", std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return core::base64url_encode(bytes);
}

// The steps depend on each other: the listener comes first because its port is part of the
// redirect address, the browser is opened only once something listens, and the tokens are
// requested after the code has arrived. One deadline covers the wait for the browser.
Task<Result<DriveSignIn>> drive_connect(DriveOptionsPtr options) {
  using namespace asio::experimental::awaitable_operators;
  if (!options) options = default_drive_options();
  auto creds = drive_client_credentials();
  if (!creds) co_return fail(creds.error());

  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  // Port 0 lets the system choose a free one; local_endpoint reads it back below.
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail("bind loopback listener: {}", ec.message());
  auto local = acceptor.local_endpoint(ec);
  if (ec) co_return fail("{}", ec.message());
  std::string redirect = fmt::format("http://127.0.0.1:{}/callback", local.port());

  // The verifier stays in this coroutine until the exchange. The browser's address carries only
  // its challenge, so whoever sees the code alone cannot redeem it.
  auto verifier = random_token(32);
  if (!verifier) co_return fail(verifier.error());
  auto state = random_token(16);
  if (!state) co_return fail(state.error());

  std::vector<std::pair<std::string, std::string>> auth_query;
  auth_query.emplace_back("response_type", "code");
  auth_query.emplace_back("client_id", creds->first);
  auth_query.emplace_back("redirect_uri", redirect);
  auth_query.emplace_back("scope", std::string(kScope));
  auth_query.emplace_back("state", *state);
  auth_query.emplace_back("code_challenge", pkce_challenge(*verifier));
  auth_query.emplace_back("code_challenge_method", "S256");
  // Offline access together with the consent prompt makes Google issue a refresh token even to an
  // account that has agreed before. The check after the exchange relies on this.
  auth_query.emplace_back("access_type", "offline");
  auth_query.emplace_back("prompt", "consent");
  std::string url = options->endpoints.auth_url + "?" + detail::form_encode(auth_query);
  // Opening the browser may block for seconds (the portal, xdg-open): off the runtime's threads.
  auto open = options->open_browser;
  // The job runs on another thread and therefore holds its own copies of the callback and the
  // address.
  auto job = [open, url]() -> Result<void> {
    if (!open) return fail("no browser");
    return open(url);
  };
  auto opened = co_await runtime::spawn_blocking(std::move(job));
  // A browser that fails to open does not end the sign-in: the address is shown and the wait goes
  // on, so the user can open it by hand.
  if (!opened && options->show_url) options->show_url(url);

  // A fixed point in time, not a span per connection, so stray requests cannot prolong the wait.
  auto deadline = runtime::Clock::now() + options->timings.signin_wait;
  Result<std::string> code = fail("timed out waiting for the browser sign-in");
  while (true) {
    asio::steady_timer timer(ex, deadline);
    auto accepted =
        co_await (acceptor.async_accept(asio::as_tuple(asio::use_awaitable)) || timer.async_wait(asio::use_awaitable));
    // The `||` finishes with whichever operation is first and cancels the other. Index 0 is the
    // connection, index 1 the timer.
    if (accepted.index() == 1) co_return fail("timed out waiting for the browser sign-in");
    auto [aec, sock] = std::move(std::get<0>(accepted));
    if (aec) co_return fail("accept: {}", aec.message());

    // One read, bounded by the same deadline: an idle connection cannot hold the sign-in.
    std::string buf(16384, '\0');
    asio::steady_timer read_timer(ex, deadline);
    auto read = co_await (sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                          read_timer.async_wait(asio::use_awaitable));
    if (read.index() == 1) co_return fail("timed out waiting for the browser sign-in");
    auto [rec, n] = std::get<0>(read);
    if (rec && rec != asio::error::eof) co_return fail("read: {}", rec.message());
    // A connection closed without data is treated as an empty request: it gets the 404 below and
    // the loop waits for the next one.
    if (rec) n = 0;
    std::string target = detail::loopback_target(std::string_view(buf).substr(0, n));
    // Browsers may also ask for other paths, such as /favicon.ico. These are answered and passed
    // over, so they do not use up the one callback awaited.
    if (!target.starts_with("/callback")) {
      co_await write_loopback_response(sock, "404 Not Found", "not found");
      sock.close(ec);
      continue;
    }
    auto query = detail::target_query(target);
    if (!query) co_return fail("bad redirect target: {}", query.error().message);
    Outcome out = judge_callback(*query, *state);
    co_await write_loopback_response(sock, "200 OK", signin_page(out.page));
    sock.close(ec);
    acceptor.close(ec);
    if (!out.code) co_return fail(out.code.error());
    code = std::move(out.code);
    break;
  }

  auto http = drive_http_client(*options);
  if (!http) co_return fail(http.error());
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back("grant_type", "authorization_code");
  fields.emplace_back("code", *code);
  // OAuth requires the same redirect address here as in the authorization request, hence the one
  // string for both.
  fields.emplace_back("redirect_uri", redirect);
  fields.emplace_back("client_id", creds->first);
  fields.emplace_back("client_secret", creds->second);
  fields.emplace_back("code_verifier", *verifier);
  auto tok = co_await google_token_request(**http, *options, std::move(fields), "Google token exchange");
  if (!tok) co_return fail(tok.error());
  if (!tok->refresh_token)
    co_return fail("Google returned no refresh token — expected with access_type=offline&prompt=consent");

  // There is no session yet, so the request carries the new access token directly and is sent
  // once, without the refresh and repeats of drive_authorized_request.
  http::Request r = detail::base_request(**http, "GET", options->endpoints.api_base + "/about?fields=user(emailAddress)");
  r.headers.emplace_back("Authorization", fmt::format("Bearer {}", tok->access_token));
  auto resp = co_await (*http)->client.send(std::move(r));
  if (!resp) co_return fail("about.get: {}", resp.error().message);
  // Read as drive_about reads its answer.
  auto email = [&]() -> Result<std::string> {
    if (resp->status < 200 || resp->status > 299) return fail("{}", detail::http_error("about.get", *resp));
    std::string t = body_text(*resp);
    auto j = core::parse_strict_json(t);
    if (!j) return fail("about.get parse: {} {}", j.error().message, clip_body(t));
    if (!j->is_object()) return fail("about.get parse: invalid type: expected struct About {}", clip_body(t));
    auto it = j->find("user");
    if (it == j->end()) return fail("about.get parse: missing field `user` {}", clip_body(t));
    if (!it->is_object()) return fail("about.get parse: invalid type for field `user` {}", clip_body(t));
    auto e = core::req_string(*it, "emailAddress");
    if (!e) return fail("about.get parse: {} {}", e.error().message, clip_body(t));
    return *e;
  }();
  if (!email) co_return fail(email.error());
  // Only the refresh token and the address are handed back. The access token is dropped, and a
  // session opened later fetches its own.
  co_return DriveSignIn{std::move(*tok->refresh_token), std::move(*email)};
}

}  // namespace kavri::s3::gdrive
