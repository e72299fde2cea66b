// One relay candidate from one TURN URL: see kavri/turn/gather.hpp.
#include "kavri/turn/gather.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "kavri/runtime/text.hpp"

namespace kavri::turn {

using runtime::ascii_lower;

std::string TurnUrl::server_text() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<TurnUrl> parse_turn_url(std::string_view url) {
  TurnUrl u;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return fail("invalid TURN URL");
  std::string scheme = ascii_lower(url.substr(0, colon));
  if (scheme == "turns") {
    u.secure = true;
    u.port = 5349;
  } else if (scheme != "turn") {
    return fail("invalid TURN URL scheme {}", scheme);
  }
  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view port;
  bool has_port = false;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("invalid TURN URL host");
    u.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid TURN URL host");
      port = after.substr(1);
      has_port = true;
    }
  } else {
    auto c = rest.rfind(':');
    if (c != std::string_view::npos) {
      port = rest.substr(c + 1);
      has_port = true;
      rest = rest.substr(0, c);
    }
    u.host = std::string(rest);
  }
  if (u.host.empty()) return fail("invalid TURN URL host");
  if (has_port) {
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (port.empty() || ec != std::errc{} || ptr != port.data() + port.size() || p == 0 || p > 65535) {
      return fail("invalid TURN URL port");
    }
    u.port = static_cast<std::uint16_t>(p);
  }
  if (!query.empty()) {
    std::string q = ascii_lower(query);
    if (!q.starts_with("transport=")) return fail("invalid TURN URL query");
    u.transport = q.substr(10);
    if (u.transport != "udp" && u.transport != "tcp") return fail("invalid TURN URL transport");
  }
  return u;
}

Task<TurnResult<RelayCandidate>> gather_relay(std::string url, std::string username, std::string password, Endpoint bind) {
  auto u = parse_turn_url(url);
  if (!u) co_return turn_fail(TurnError::other(u.error().message));
  if (u->secure || u->transport != "udp") co_return turn_fail(TurnError::other("unsupported TURN URL"));
  auto ex = co_await boost::asio::this_coro::executor;
  auto sock = bind_udp(ex, bind);
  if (!sock) co_return turn_fail(TurnError::util(sock.error().message));
  auto related = (*sock)->local_endpoint();
  if (!related) co_return turn_fail(TurnError::util(related.error().message));
  TurnClientSettings s;
  s.turn_server = u->server_text();
  s.username = std::move(username);
  s.password = std::move(password);
  s.socket = *sock;
  auto client = co_await TurnClient::create(std::move(s));
  if (!client) {
    (*sock)->close();
    co_return turn_fail(client.error());
  }
  (void)client->listen();
  auto alloc = co_await client->allocate();
  if (!alloc) {
    (void)co_await client->close();
    (*sock)->close();
    co_return turn_fail(alloc.error());
  }
  RelayCandidate c;
  c.relayed = alloc->relayed_address;
  c.conn = RelayConn::create(*client, std::move(*alloc));
  c.client = *client;
  c.related = *related;
  co_return c;
}

}  // namespace kavri::turn
