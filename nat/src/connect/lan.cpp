// LAN discovery and LAN connect: see kavri/nat/lan.hpp.
#include "kavri/nat/lan.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <kavri/core/beacon.hpp>
#include <kavri/runtime/env.hpp>
#include <kavri/runtime/log.hpp>
#include <kavri/runtime/text.hpp>
#include <kavri/signal/service_hosts.hpp>
#include <kavri/transport/quic_config.hpp>
#include <kavri/transport/sasdh.hpp>
#include <kavri/transport/udp.hpp>

#include "kavri/nat/interfaces.hpp"
#include <kavri/runtime/knobs.hpp>

namespace kavri::nat {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using runtime::Task;
using namespace std::chrono_literals;

std::uint64_t lan_time_window() { return core::lan_window_now(); }

bool lan_code_strong_enough(std::string_view code) {
  std::map<std::uint32_t, std::size_t> counts;
  std::size_t n = 0;
  for (std::size_t i = 0; i < code.size();) {
    auto c = static_cast<unsigned char>(code[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > code.size()) len = code.size() - i;
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < len; ++k) cp = (cp << 8) | static_cast<unsigned char>(code[i + k]);
    ++counts[cp];
    ++n;
    i += len;
  }
  if (n < 26) return false;
  double h = 0;
  for (auto& [cp, cnt] : counts) {
    double p = static_cast<double>(cnt) / static_cast<double>(n);
    h -= p * std::log2(p);
  }
  return h * static_cast<double>(n) >= 60.0;
}

Result<ip::udp::socket> lan_multicast_socket(const runtime::Executor& ex, const ip::address_v4& iface) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("bind LAN multicast: {}", std::strerror(errno));
  auto bail = [fd](const char*) {
    int e = errno;
    ::close(fd);
    return fail("bind LAN multicast: {}", std::strerror(e));
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return bail("reuse");
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kLanPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return bail("bind");
  in_addr ifa{};
  ifa.s_addr = htonl(iface.to_uint());
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = htonl(ip::make_address_v4(kLanGroup).to_uint());
  mreq.imr_interface = ifa;
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return bail("join");
  unsigned char loop = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) return bail("loop");
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) != 0) return bail("if");
  unsigned char ttl = 1;
  (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return bail("nonblock");
  ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail("multicast socket: {}", ec.message());
  }
  return sock;
}

namespace {

using runtime::trim;

std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto c = s.find(',');
    out.push_back(trim(s.substr(0, c)));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

}  // namespace

std::string lan_advertised_list(std::optional<std::string_view> env_value, const std::vector<IpAddress>& locals,
                                const ip::address_v4& iface, std::uint16_t port) {
  std::vector<ip::address_v4> addrs;
  if (env_value && runtime::valid_utf8(*env_value) && !trim(*env_value).empty()) {
    for (auto item : split_commas(*env_value)) {
      if (item.empty() || item.size() > 15) continue;
      boost::system::error_code ec;
      auto a = ip::make_address_v4(std::string(item), ec);
      if (!ec) addrs.push_back(a);
    }
  } else {
    for (const auto& a : locals)
      if (a.is_v4()) addrs.push_back(a.to_v4());
  }
  if (addrs.empty()) addrs.push_back(iface);
  std::string out;
  std::size_t kept = 0;
  for (const auto& a : addrs) {
    auto item = fmt::format("{}:{}", a.to_string(), port);
    std::size_t grown = out.size() + (out.empty() ? 0 : 1) + item.size();
    if (grown > kLanAdvertiseMax) break;
    if (!out.empty()) out += ',';
    out += item;
    ++kept;
  }
  if (kept < addrs.size())
    runtime::log("lan", "advertising only the first {} of {} addresses: the beacon holds {} bytes of them", kept,
                 addrs.size(), kLanAdvertiseMax);
  return out;
}

std::vector<SocketAddr> lan_dial_list(std::string_view addrs) {
  std::vector<SocketAddr> out;
  for (auto item : split_commas(addrs)) {
    auto colon = item.rfind(':');
    if (colon == std::string_view::npos) continue;
    auto host = item.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto port_text = item.substr(colon + 1);
    if (port_text.empty() || port_text.size() > 5) continue;
    unsigned port = 0;
    bool digits = true;
    for (char c : port_text) {
      if (c < '0' || c > '9') digits = false;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits || port > 65535) continue;
    boost::system::error_code ec;
    auto a = ip::make_address(std::string(host), ec);
    if (ec) continue;
    out.emplace_back(a, static_cast<std::uint16_t>(port));
  }
  return out;
}

namespace {

Result<ip::address_v4> choose_interface() {
  for (const auto& a : local_addresses())
    if (a.is_v4()) return a.to_v4();
  for (const auto& i : list_interfaces())
    if (i.addr.is_v4() && i.usable && !i.is_virtual) return i.addr.to_v4();
  return fail("no reachable LAN IPv4 interface for --lan discovery");
}

bool incompatible(const core::LanBeacon& b) { return b.required_revision > kLanWireMin || b.revision == 0; }

std::string discovery_timeout(bool incompatible_peer, bool receiver) {
  if (incompatible_peer)
    return fmt::format(
        "LAN discovery timed out — a peer is here but running a different kavri version; both devices need a "
        "compatible version (update at {})",
        signal::kDownloadPageUrl);
  return fmt::format("LAN discovery timed out — {}",
                     receiver ? "no peer answered on this network" : "no host found on this network");
}

// One datagram within `wait`, authenticated; none on timeout, error or a rejected datagram.
Task<std::optional<core::LanBeacon>> read_beacon(ip::udp::socket& sock, const core::LanBeaconKey& key,
                                                 std::chrono::milliseconds wait) {
  std::array<std::uint8_t, 512> buf{};
  ip::udp::endpoint from;
  auto r = co_await (sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)) ||
                     runtime::sleep(wait));
  if (r.index() != 0) co_return std::nullopt;
  auto [ec, n] = std::get<0>(r);
  if (ec) co_return std::nullopt;
  co_return core::parse_lan_beacon(key, std::span<const std::uint8_t>(buf.data(), n), lan_time_window());
}

Task<void> send_beacon(ip::udp::socket& sock, const std::vector<std::uint8_t>& bytes) {
  ip::udp::endpoint group(ip::make_address_v4(kLanGroup), kLanPort);
  (void)co_await sock.async_send_to(asio::buffer(bytes), group, asio::as_tuple(asio::use_awaitable));
}

Result<core::LanBeaconKey> beacon_key(const std::string& code) {
  auto k = core::lan_beacon_key(code);
  if (!k) return fail(k.error());
  return *k;
}

Result<LanLink> finish(quic::Connection conn, quic::Endpoint ep, const std::string& code,
                       const transport::SessionCert& cert, const std::string& peer_fp, bool receiver) {
  bool v6 = is_native_ipv6(conn.remote_address().address());
  auto exported = transport::export_sas_secret(conn);
  auto sas = transport::lan_sas_code(exported, code, cert.fingerprint, peer_fp);
  if (!sas) {
    conn.close(0, std::string_view("security code"));
    return fail(sas.error());
  }
  LanLink link;
  link.peer_fingerprint = peer_fp;
  link.sas = *sas;
  link.conn = transport::SingleQuicConn::make(std::move(conn), std::move(ep));
  link.accepted = receiver;
  link.native_ipv6 = v6;
  return link;
}

Task<Result<LanLink>> lan_receiver(std::chrono::milliseconds deadline, std::string code,
                                   std::shared_ptr<const transport::SessionCert> cert, ip::address_v4 iface) {
  auto ex = co_await asio::this_coro::executor;
  auto qsock = transport::bind_udp_to_interface(transport::UdpBindTarget{std::nullopt, ip::address_v4::any()});
  if (!qsock) co_return fail("bind LAN QUIC socket: {}", qsock.error().message);
  std::uint16_t port = 0;
  try {
    port = qsock->local_address().port();
  } catch (const std::exception& e) {
    co_return fail("LAN QUIC addr: {}", e.what());
  }
  auto env = runtime::knob(runtime::Knob::lan_advertise);
  std::optional<std::string_view> env_view;
  if (env) env_view = *env;
  std::string advertised = lan_advertised_list(env_view, local_addresses(), iface, port);
  runtime::log("lan", "receiver accepting on 0.0.0.0:{}; advertising {}", port, advertised);

  auto msock = lan_multicast_socket(ex, iface);
  if (!msock) co_return fail(msock.error());
  auto key = beacon_key(code);
  if (!key) co_return fail(key.error());
  auto start = Clock::now();
  auto last = start - 500ms;
  bool incompatible_peer = false;
  std::string peer_fp;
  while (true) {
    if (Clock::now() - start > deadline) co_return fail("{}", discovery_timeout(incompatible_peer, true));
    if (Clock::now() - last >= 500ms) {
      core::LanBeacon b{1, lan_time_window(), kLanWireMin, kLanWireRev, cert->fingerprint, advertised};
      if (auto bytes = core::build_lan_beacon(*key, b)) co_await send_beacon(*msock, *bytes);
      last = Clock::now();
    }
    auto got = co_await read_beacon(*msock, *key, 300ms);
    if (!got || got->kind != 0 || got->fingerprint.empty()) continue;
    if (incompatible(*got)) {
      incompatible_peer = true;
      continue;
    }
    peer_fp = got->fingerprint;
    break;
  }
  runtime::log("lan", "peer found on {}; accepting a direct QUIC connection", iface.to_string());
  auto server = transport::peer_quic_server_config(*cert, peer_fp);
  if (!server) co_return fail(server.error());
  auto ep = transport::endpoint_from_socket(ex, std::move(*qsock), std::move(*server));
  if (!ep) co_return fail("LAN QUIC listen: {}", ep.error().message);
  auto accepted = co_await (ep->accept() || runtime::sleep(15s));
  if (accepted.index() == 1) co_return fail("LAN QUIC handshake timed out");
  auto& conn = std::get<0>(accepted);
  if (!conn) co_return fail("LAN QUIC accept: {}", conn.error().message);
  msock->close();
  co_return finish(std::move(*conn), std::move(*ep), code, *cert, peer_fp, true);
}

Task<Result<LanLink>> lan_host(std::chrono::milliseconds deadline, std::string code,
                               std::shared_ptr<const transport::SessionCert> cert, ip::address_v4 iface) {
  auto ex = co_await asio::this_coro::executor;
  auto msock = lan_multicast_socket(ex, iface);
  if (!msock) co_return fail(msock.error());
  auto key = beacon_key(code);
  if (!key) co_return fail(key.error());
  auto start = Clock::now();
  bool incompatible_peer = false;
  std::string peer_fp;
  std::vector<SocketAddr> dial;
  while (true) {
    if (Clock::now() - start > deadline) co_return fail("{}", discovery_timeout(incompatible_peer, false));
    auto got = co_await read_beacon(*msock, *key, 500ms);
    if (!got || got->kind != 1 || got->addresses.empty()) continue;
    if (incompatible(*got)) {
      incompatible_peer = true;
      continue;
    }
    auto list = lan_dial_list(got->addresses);
    if (list.empty()) continue;
    peer_fp = got->fingerprint;
    dial = std::move(list);
    break;
  }
  core::LanBeacon ours{0, lan_time_window(), kLanWireMin, kLanWireRev, cert->fingerprint, ""};
  if (auto bytes = core::build_lan_beacon(*key, ours)) {
    for (int i = 0; i < 5; ++i) {
      co_await send_beacon(*msock, *bytes);
      co_await runtime::sleep(80ms);
    }
  }
  auto ep = transport::bind_udp_endpoint(ex, std::nullopt);
  if (!ep) co_return fail("LAN QUIC client: {}", ep.error().message);
  std::string last_error;
  for (const auto& addr : dial) {
    auto addr_text = fmt::format("{}:{}", addr.address().to_string(), addr.port());
    runtime::log("lan", "host found on {}; dialing {} (direct QUIC)", iface.to_string(), addr_text);
    auto cfg = transport::peer_quic_client_config(*cert, peer_fp);
    if (!cfg) co_return fail(cfg.error());
    cfg->tls.server_name = std::string(kLanServerName);
    auto r = co_await (ep->connect(addr, std::move(*cfg)) || runtime::sleep(5s));
    if (r.index() == 1) {
      last_error = fmt::format("{}: handshake timed out", addr_text);
      continue;
    }
    auto& conn = std::get<0>(r);
    if (!conn) {
      last_error = fmt::format("{}: {}", addr_text, conn.error().message);
      continue;
    }
    msock->close();
    co_return finish(std::move(*conn), std::move(*ep), code, *cert, peer_fp, false);
  }
  co_return fail("LAN QUIC: none of the host's advertised addresses connected ({})", last_error);
}

}  // namespace

Task<Result<LanLink>> lan_connect(std::chrono::milliseconds discovery_deadline, std::string code,
                                  std::shared_ptr<const transport::SessionCert> cert, bool receiver) {
  if (!lan_code_strong_enough(code)) co_return fail("{}", kLanWeakCode);
  auto iface = choose_interface();
  if (!iface) co_return fail(iface.error());
  if (receiver) co_return co_await lan_receiver(discovery_deadline, std::move(code), std::move(cert), *iface);
  co_return co_await lan_host(discovery_deadline, std::move(code), std::move(cert), *iface);
}

}  // namespace kavri::nat
