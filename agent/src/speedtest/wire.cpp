// What travels on the speed test's measuring planes, and the client operations that open
// them: endpoint resolution, one QUIC connection per link, request streams on either plane.
#include <algorithm>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <kavri/agent/speedtest.hpp>
#include <kavri/blake3/blake3.hpp>
#include <kavri/transport/udp.hpp>

namespace kavri::agent {

namespace asio = boost::asio;
using asio::ip::tcp;

// Prepares speed test links and opens request streams on them, over QUIC or over TLS on TCP. A
// caller first turns the server's "host:port" into one address, whose family is matched to the
// chosen links where the answer allows it. It then either gets a set of QUIC connections, at most
// one per link, and opens streams on them, or opens a separate TLS stream per request. On both
// planes a stream begins with the same length-prefixed JSON header, and errors carry a prefix
// naming the step that failed. The one piece of shared state is a payload buffer, filled once and
// then only read.
std::string speed_link_label(const SpeedLink& link) {
  if (!link) return "default";
  if (link->name && !link->name->empty()) return *link->name;
  return link->addr.to_string();
}

// The frame is a four-byte big-endian length followed by that many bytes of JSON. For op "down"
// and secs 10 the JSON is {"op":"down","secs":10}, 23 bytes, so the frame starts 00 00 00 17 and
// is 27 bytes long. The length does not count its own four bytes.
std::vector<std::uint8_t> speedtest_header(std::string_view op, std::uint64_t secs) {
  // Member order op, secs: written by hand so no library reorders the keys.
  std::string json = nlohmann::json(std::string(op)).dump();
  // `op` went through dump(), which added its quotes and escaped special characters, so it is
  // pasted in without quotes of its own. `secs` stays a bare number.
  json = "{\"op\":" + json + ",\"secs\":" + std::to_string(secs) + "}";
  std::vector<std::uint8_t> out(4 + json.size());
  auto n = static_cast<std::uint32_t>(json.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(json.begin(), json.end(), out.begin() + 4);
  return out;
}

std::string refusal_reason(std::span<const std::uint8_t> body) {
  // The size is checked before parsing, so an oversized body costs no parse. This and each later
  // mismatch fall back to the plain word "refused".
  if (body.size() > kRefusalMax) return "refused";
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, which the
  // next line tests.
  auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "refused";
  auto it = j.find("error");
  if (it == j.end() || !it->is_string()) return "refused";
  return it->get<std::string>();
}

std::span<const std::uint8_t> speedtest_payload() {
  static std::once_flag once;
  static std::vector<std::uint8_t> buf;
  // call_once lets several streams ask for the payload at the same moment: one fills the buffer,
  // the others wait until it is full. The bytes come from hashing a fixed string, so each run gets
  // the same content. The returned span points into the static buffer and needs no owner.
  std::call_once(once, [] {
    buf.resize(kSpeedPayloadSize);
    blake3::Hasher h;
    h.update(std::string_view("kavri-speedtest-garbage"));
    h.finalize_xof(buf);
  });
  return buf;
}

Result<tcp::endpoint> pick_resolved(std::string_view endpoint, const std::vector<tcp::endpoint>& answer,
                                    bool prefer_v6) {
  if (answer.empty()) return fail("resolve {}: no addresses", endpoint);
  for (const auto& e : answer) {
    // Takes the first address of the wanted family, keeping the resolver's order. With answers v4
    // A, v6 B and prefer_v6 set, B is chosen; if only A had come back, the last line would return
    // A despite the preference.
    if (e.address().is_v6() == prefer_v6) return e;
  }
  return answer.front();
}

runtime::Task<Result<tcp::endpoint>> resolve_endpoint(std::string endpoint, std::vector<SpeedLink> links) {
  bool prefer_v6 = false;
  // The first link that names an interface decides the family, and later ones are not asked. With
  // default links only, IPv4 is preferred.
  for (const auto& l : links) {
    if (l) {
      prefer_v6 = l->addr.is_v6();
      break;
    }
  }
  // "host:port" with the host possibly in brackets.
  auto colon = endpoint.rfind(':');
  // The last colon splits host from port, so colons inside a bracketed IPv6 address do no harm:
  // "[::1]:443" gives host "[::1]" and port "443", and the brackets are then stripped for the
  // resolver.
  if (colon == std::string::npos || colon + 1 == endpoint.size())
    co_return fail("resolve {}: invalid socket address", endpoint);
  std::string host = endpoint.substr(0, colon);
  std::string port = endpoint.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // as_tuple delivers the error code as a value, so a failed lookup becomes a Result instead of an
  // exception.
  auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("resolve {}: {}", endpoint, ec.message());
  std::vector<tcp::endpoint> answer;
  for (const auto& r : results) answer.push_back(r.endpoint());
  co_return pick_resolved(endpoint, answer, prefer_v6);
}

namespace {

runtime::Task<Result<quic::Connection>> dial_link(quic::Endpoint ep, quic::UdpEndpoint remote, quic::Config cfg) {
  auto c = co_await ep.connect(remote, std::move(cfg));
  if (!c) co_return fail("connect: {}", c.error().message);
  co_return std::move(*c);
}

}  // namespace

runtime::Task<Result<QuicLinks>> connect_quic_links(tcp::endpoint server, quic::Config cfg,
                                                    std::vector<SpeedLink> links, CancelFlag cancel,
                                                    SpeedTimeouts t) {
  auto ex = co_await asio::this_coro::executor;
  QuicLinks out;
  std::optional<std::string> last;
  cfg.tls.server_name = std::string(kSpeedServerName);
  quic::UdpEndpoint remote(server.address(), server.port());
  for (std::size_t i = 0; i < links.size(); ++i) {
    // The flag is read once per link, before its dial. A dial already under way runs on until it
    // finishes or its deadline passes.
    if (cancel && cancel->load()) {
      close_quic_links(out);
      co_return fail(ErrorKind::kCancelled, "{}", kSpeedCancelled);
    }
    const SpeedLink& l = links[i];
    // A link of the other address family cannot reach this server and is skipped without setting
    // `last`. If that happens to all links, the caller gets the "no usable interface" message
    // instead of a connect error.
    if (l && l->addr.is_v4() != server.address().is_v4()) continue;
    std::optional<transport::UdpBindTarget> target;
    if (l) target = transport::UdpBindTarget{l->name, l->addr};
    auto ep = transport::bind_udp_endpoint(ex, target);
    if (!ep) {
      last = fmt::format("udp bind: {}", ep.error().message);
      continue;
    }
    auto c = co_await runtime::with_deadline(t.connect, dial_link(*ep, remote, cfg));
    if (!c) {
      bool timed_out = c.error().is(ErrorKind::kTimedOut);
      last = timed_out ? std::string("connect: timeout") : c.error().message;
      // This endpoint never enters `out`, so close_quic_links would not reach it; it is closed
      // here.
      ep->close();
      continue;
    }
    // The link's index travels with the connection because failed links leave gaps: if link 1 of
    // 0, 1, 2 fails, the connections carry 0 and 2.
    out.conns.emplace_back(std::move(*c), i);
    out.endpoints.push_back(std::move(*ep));
  }
  // One working link is enough for success, and the errors of the others are dropped. If none
  // worked, only the last failure is reported.
  if (!out.conns.empty()) co_return std::move(out);
  if (last) co_return fail("{}", *last);
  co_return fail("no usable interface for this server");
}

// Connections are closed before the endpoints that carry them, so each gets its close reason
// first. Both lists end up empty, which makes a second call do nothing.
void close_quic_links(QuicLinks& links) {
  for (auto& [c, i] : links.conns) c.close(0, kSpeedCloseReason);
  for (auto& e : links.endpoints) e.close();
  links.conns.clear();
  links.endpoints.clear();
}

runtime::Task<Result<quic::BiStream>> open_quic_stream(quic::Connection conn, std::string op, std::uint64_t secs) {
  auto s = co_await conn.open_bi();
  if (!s) co_return fail("open: {}", s.error().message);
  // `h` is a named local so that its bytes stay in the coroutine frame while the write is
  // suspended.
  auto h = speedtest_header(op, secs);
  if (auto w = co_await s->send.write_all(h); !w) co_return fail("header: {}", w.error().message);
  co_return std::move(*s);
}

namespace {

runtime::Task<Result<tcp::socket>> tcp_connect(tcp::endpoint server, SpeedLink link) {
  std::optional<transport::LaneInterface> iface;
  if (link) iface = transport::LaneInterface{link->name, link->index, link->addr};
  auto s = co_await transport::tcp_socket_connect(server, iface);
  if (!s) co_return fail("connect: {}", s.error().message);
  co_return std::move(*s);
}

void tune_speed_socket(tcp::socket& s) {
  boost::system::error_code ec;
  // Errors land in `ec` and are ignored: a system that refuses the larger 4 MiB buffers still gets
  // its test, with the sizes it allows.
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  s.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
}

}  // namespace

runtime::Task<Result<TlsSpeedStream>> open_tls_stream(tcp::endpoint server, std::string pin, std::string server_name,
                                                      std::string op, SpeedLink link, std::uint64_t secs,
                                                      SpeedTimeouts t) {
  // On a family mismatch the link is dropped and the connection takes the default route, whereas
  // connect_quic_links skips such a link.
  if (link && link->addr.is_v4() != server.address().is_v4()) link.reset();
  auto sock = co_await runtime::with_deadline(t.connect, tcp_connect(server, link));
  if (!sock) {
    // The timeout kind is kept beside the new text, so callers can still test for it. Connect and
    // TLS have separate deadlines, and the message tells which one ran out.
    if (sock.error().is(ErrorKind::kTimedOut)) co_return fail(ErrorKind::kTimedOut, "connect: timeout");
    co_return fail(sock.error());
  }
  tune_speed_socket(*sock);
  auto tls = co_await runtime::with_deadline(
      t.tls, transport::tls_client_connect(std::move(*sock), pin, std::string(kSpeedTlsAlpn), server_name));
  if (!tls) {
    if (tls.error().is(ErrorKind::kTimedOut)) co_return fail(ErrorKind::kTimedOut, "tls: timeout");
    co_return fail(tls.error());
  }
  auto h = speedtest_header(op, secs);
  if (auto w = co_await transport::write_all_tls(**tls, h); !w) co_return fail("header: {}", w.error().message);
  if (auto f = co_await (*tls)->flush(); !f) co_return fail("header: {}", f.error().message);
  // The time stamp is taken after the header has been flushed, so connection setup and the
  // handshake are not counted in it.
  co_return TlsSpeedStream{std::move(*tls), runtime::Clock::now()};
}

}  // namespace kavri::agent
