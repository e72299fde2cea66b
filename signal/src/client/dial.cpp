// The signalling dial: URL, bearer-token decision, name resolution, staggered TCP attempts,
// TLS against the built-in roots for "wss", and the WebSocket opening handshake. It speaks
// HTTP/1.1 upgrade and RFC 6455 to the signalling server and makes exactly one connection.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/knobs.hpp"
#include "kavri/runtime/log.hpp"
#include "kavri/signal/service_hosts.hpp"
#include "kavri/signal/state.hpp"
#include "ws_stream.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::signal {

using namespace detail;
namespace http = beast::http;

namespace {

using runtime::valid_utf8;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kHandshakeDeadline{30};
constexpr const char* k401Text =
    "signal dial: 401 Unauthorized — your session expired or you are not signed in. Sign out and sign in again, "
    "then retry.";

using runtime::ascii_lower;

std::string strip_brackets(std::string_view h) {
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return std::string(h);
}

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::optional<std::string> host_of(const char* url) {
  auto u = parse_signal_url(url);
  if (!u) return std::nullopt;
  return ascii_lower(u->host);
}

struct AttemptOutcome {
  Result<tcp::socket> socket;
};

runtime::Task<void> run_attempt(runtime::Sender<AttemptOutcome> tx, tcp::endpoint addr, std::uint32_t index,
                                runtime::TaskClockPtr clock) {
  Result<tcp::socket> r = fail("signal dial: attempt ended");
  try {
    r = co_await dial_attempt(addr, index, std::move(clock));
  } catch (const std::exception& e) {
    r = fail("signal dial: {}", e.what());
  }
  (void)tx.try_send(AttemptOutcome{std::move(r)});
}

// Aborts every attempt that is still running when the dial returns or is dropped.
struct AttemptSet {
  std::vector<runtime::JoinHandle<void>> tasks;
  ~AttemptSet() {
    for (auto& t : tasks) t.abort();
  }
};

Result<std::vector<tcp::endpoint>> resolve_blocking(std::string host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return fail("{}", rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  std::vector<tcp::endpoint> out;
  for (auto* p = res; p; p = p->ai_next) {
    tcp::endpoint ep;
    if (p->ai_family == AF_INET || p->ai_family == AF_INET6) {
      std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
      ep.resize(p->ai_addrlen);
      out.push_back(ep);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

std::string http_error_text(const websocket::response_type& res) {
  auto reason = std::string(res.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
  return fmt::format("signal dial: HTTP error: {} {}", res.result_int(), reason);
}

template <class Ws>
runtime::Task<Result<void>> upgrade(Ws& ws, const SignalUrl& u, std::optional<std::string> auth) {
  ws.read_message_max(kMaxMessage);
  ws.write_buffer_bytes(kWriteBuffer);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kHandshakeDeadline;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
    req.set(http::field::connection, "Upgrade");
    if (auth) req.set(http::field::authorization, *auth);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, u.host_header, u.target, kTuple);
  if (ec) {
    if (res.result_int() == 401) co_return fail("{}", k401Text);
    if (ec == websocket::error::upgrade_declined && res.result_int() != 0) co_return fail("{}", http_error_text(res));
    co_return fail("signal dial: {}", ec.message());
  }
  co_return Result<void>{};
}

}  // namespace

// ---- URL and trust ----

Result<SignalUrl> parse_signal_url(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return fail("bad url: {}", r.error().message());
  const auto& u = *r;
  if (!u.has_authority()) return fail("bad url: URL has no authority");
  SignalUrl out;
  out.scheme = std::string(u.scheme());
  out.host = std::string(u.encoded_host());
  if (u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture) {
    if (out.host.empty() || out.host.front() != '[') out.host = "[" + out.host + "]";
  }
  if (out.host.empty()) return fail("bad url: no host");
  if (u.has_port() && !u.port().empty()) {
    auto n = u.port_number();
    if (std::to_string(n) != std::string(u.port())) return fail("bad url: invalid port");
    out.port = n;
  }
  out.host_header = std::string(u.encoded_host_and_port());
  if (u.host_type() == boost::urls::host_type::ipv6 && out.host_header.front() != '[') {
    out.host_header = out.host + (out.port ? ":" + std::to_string(*out.port) : "");
  }
  out.target = std::string(u.encoded_path());
  if (out.target.empty()) out.target = "/";
  out.display = fmt::format("{}://{}{}", out.scheme, out.host_header, out.target);
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  return out;
}

bool is_loopback_host(std::string_view h) {
  if (h == "localhost") return true;
  std::string hs(h);
  in_addr a4{};
  if (::inet_pton(AF_INET, hs.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, hs.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

std::vector<std::string> trusted_signal_hosts() {
  std::vector<std::string> out;
  const auto v = runtime::knob(runtime::Knob::signal_trusted_hosts);
  if (!v) return out;
  std::string_view s(*v);
  while (true) {
    auto comma = s.find(',');
    auto piece = runtime::trim_unicode_space(s.substr(0, comma));
    if (!piece.empty()) out.push_back(ascii_lower(piece));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::string> primary_signal_host() { return host_of(kDefaultSignalUrl); }
std::optional<std::string> secondary_signal_host() { return host_of(kAltSignalUrl); }

bool is_trusted_signal_host(const SignalUrl& url) {
  if (url.host.empty()) return false;
  std::string h = ascii_lower(strip_brackets(url.host));
  if (is_loopback_host(h)) return true;
  if (url.scheme != "wss") return false;
  if (auto p = primary_signal_host(); p && *p == h) return true;
  if (auto s = secondary_signal_host(); s && *s == h) return true;
  auto list = trusted_signal_hosts();
  return std::find(list.begin(), list.end(), h) != list.end();
}

bool bearer_header_ok(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> signal_bearer_header() {
  auto t = signal_token();
  if (!t) return std::nullopt;
  std::string v = "Bearer " + *t;
  if (!bearer_header_ok(v)) return std::nullopt;
  return v;
}

std::vector<tcp::endpoint> interleave_addresses(const std::vector<tcp::endpoint>& resolved) {
  std::vector<tcp::endpoint> v6, v4, out;
  for (const auto& e : resolved) (e.address().is_v6() ? v6 : v4).push_back(e);
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

// ---- attempts ----

runtime::Task<Result<tcp::socket>> dial_attempt(tcp::endpoint addr, std::uint32_t index, runtime::TaskClockPtr clock) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  if (index > 0) co_await clock->sleep_for(kAttemptStagger * index);
  tcp::socket sock(ex);
  auto r = co_await (sock.async_connect(addr, kTuple) || clock->sleep_for(kAttemptDeadline));
  if (r.index() == 1) co_return fail("signal dial {}: connect timed out", endpoint_text(addr));
  auto [ec] = std::get<0>(r);
  if (ec) co_return fail("signal dial {}: {}", endpoint_text(addr), ec.message());
  co_return std::move(sock);
}

runtime::Task<Result<tcp::socket>> race_attempts(std::vector<tcp::endpoint> addrs, std::string host,
                                                  runtime::TaskClockPtr clock) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = runtime::unbounded_channel<AttemptOutcome>();
  AttemptSet set;
  for (std::uint32_t i = 0; i < addrs.size(); ++i)
    set.tasks.push_back(runtime::spawn(ex, run_attempt(tx, addrs[i], i, clock)));
  { auto drop = std::move(tx); }
  std::string last = fmt::format("signal dial: no address for {}", host);
  for (std::size_t done = 0; done < addrs.size(); ++done) {
    auto got = co_await rx.recv();
    if (!got) break;
    if (got->socket) co_return std::move(*got->socket);
    last = got->socket.error().message;
  }
  co_return fail("{}", last);
}

// ---- the dial ----

runtime::Task<Result<SignalSocket>> signal_dial(std::string url_text) {
  auto parsed = parse_signal_url(url_text);
  if (!parsed) co_return fail("signal dial: {}", parsed.error().message);
  const SignalUrl& u = *parsed;

  // Bearer token.
  std::optional<std::string> auth;
  auto provider = signal_token_provider();
  if (is_trusted_signal_host(u)) {
    std::optional<std::string> fresh;
    if (provider) {
      auto generation = signal_token_generation();
      try {
        fresh = co_await provider();
      } catch (const std::exception&) {
        fresh.reset();
      }
      // A sign-out while the provider ran must not be undone by storing its token.
      if (fresh) store_signal_token_if_current(generation, *fresh);
    }
    if (fresh) {
      std::string v = "Bearer " + *fresh;
      if (bearer_header_ok(v)) auth = std::move(v);
    } else {
      auth = signal_bearer_header();
    }
  } else if (provider || signal_token()) {
    // The URL is shown without user information and query, which may carry secrets.
    runtime::log("signal",
                 "refusing to attach bearer token to untrusted or cleartext signal URL ({}): dialing without "
                 "Authorization. Set KAVRI_SIGNAL_TRUSTED_HOSTS to allow a self-hosted wss:// server.",
                 u.display);
  }

  // Resolve.
  std::uint16_t port = u.port ? *u.port : (u.scheme == "wss" ? 443 : 80);
  std::string bare = strip_brackets(u.host);
  std::vector<tcp::endpoint> resolved;
  boost::system::error_code aec;
  auto literal = asio::ip::make_address(bare, aec);
  if (!aec) {
    resolved.emplace_back(literal, port);
  } else {
    // Named first: g++ 12 destroys a closure temporary inside co_await twice.
    auto lookup = [bare, port] { return resolve_blocking(bare, port); };
    auto r = co_await runtime::spawn_blocking(lookup);
    if (!r) co_return fail("signal dial: resolve {}: {}", u.host, r.error().message);
    resolved = std::move(*r);
  }

  auto sock = co_await race_attempts(interleave_addresses(resolved), u.host, runtime::machine_clock());
  if (!sock) co_return fail(std::move(sock.error()));
  boost::system::error_code ignored;
  sock->set_option(tcp::no_delay(true), ignored);

  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<WsConn>(asio::make_strand(ex));
  // Rebind the socket to the connection's strand.
  auto proto = sock->local_endpoint(ignored).protocol();
  tcp::socket on_strand(conn->strand);
  on_strand.assign(proto, sock->release(ignored), ignored);
  if (ignored) co_return fail("signal dial: {}", ignored.message());

  if (u.scheme == "ws") {
    auto ws = std::make_unique<PlainWs>(std::move(on_strand));
    auto up = co_await upgrade(*ws, u, auth);
    if (!up) co_return fail(std::move(up.error()));
    conn->ws = std::move(ws);
    co_return conn;
  }
  if (u.scheme != "wss") co_return fail("signal dial: URL error: URL scheme not supported");

  conn->tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(conn->tls->native_handle(), TLS1_2_VERSION);
  load_roots(*conn->tls);
  conn->tls->set_verify_mode(ssl::verify_peer);
  auto ws = std::make_unique<TlsWs>(beast::tcp_stream(std::move(on_strand)), *conn->tls);
  auto& tls_stream = ws->next_layer();
  boost::system::error_code ip_ec;
  (void)asio::ip::make_address(bare, ip_ec);
  if (ip_ec && !SSL_set_tlsext_host_name(tls_stream.native_handle(), bare.c_str())) {
    co_return fail("signal dial: cannot set TLS server name");
  }
  tls_stream.set_verify_callback(ssl::host_name_verification(bare));
  beast::get_lowest_layer(*ws).expires_after(kHandshakeDeadline);
  auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kTuple);
  beast::get_lowest_layer(*ws).expires_never();
  if (hec) co_return fail("signal dial: {}", hec.message());
  auto up = co_await upgrade(*ws, u, auth);
  if (!up) co_return fail(std::move(up.error()));
  conn->ws = std::move(ws);
  co_return conn;
}

}  // namespace kavri::signal
