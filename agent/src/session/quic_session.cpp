// The QUIC session: NAT traversal with the peer over the joined signalling room, then QUIC
// over the datagram link (the receiver serves, the sender dials), pinned both ways to the
// fingerprints the security code covers, with a link watchdog and the subflow set-up.
#include "kavri/agent/quic_session.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <kavri/agent/sas_gate.hpp>
#include <kavri/nat/link.hpp>
#include <kavri/runtime/env.hpp>
#include <kavri/runtime/knobs.hpp>
#include <kavri/runtime/log.hpp>
#include <kavri/runtime/task_clock.hpp>
#include <kavri/transport/quic_config.hpp>
#include <kavri/transport/udp.hpp>

#include "session_conn.hpp"
#include "session_detail.hpp"

namespace kavri::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

using detail::view;
using runtime::trim;

// Closes the main connection when the link under it goes down first.
runtime::Task<void> link_watchdog(quic::Connection conn, nat::PacketSocketPtr sock) {
  // Both handles are held by value, so they stay alive until one side closes. Index 1 means the
  // link went first; closing the connection then ends it at once instead of leaving it to find out
  // by its own timeouts.
  auto r = co_await (conn.closed() || sock->closed());
  if (r.index() == 1) conn.close(0, kLinkClosedReason);
}

// The main connection's label on the sender: the ICE path's local address, else the
// address the system would use toward the target, else "subflow0".
std::string main_label(const std::optional<nat::SocketAddr>& local, const nat::SocketAddr& target) {
  // An unspecified address (all zeros) names no interface, so it is passed over like a missing
  // one.
  if (local && !local->address().is_unspecified()) return local->address().to_string();
  if (auto ip = local_ip_toward(target)) return ip->to_string();
  return "subflow0";
}

// Until the bond has a subflow besides the primary; an error once the connection closed.
runtime::Task<Result<void>> first_subflow(transport::BondedQuicConnPtr bonded) {
  while (true) {
    // The count is read before the wait and compared after it. Starting from 1, waking with 2
    // loops round and succeeds, while waking with 1 means the connection closed.
    const std::size_t n = bonded->subflow_count();
    if (n >= 2) co_return Result<void>{};
    co_await bonded->subflow_change(n);
    if (bonded->subflow_count() == n) co_return fail("quic: the connection closed before a subflow joined");
  }
}

}  // namespace

// Puts the limit kBondFirstSubflowWait on first_subflow, so the result is an error both on a
// closed connection and on a peer that never joins a subflow.
runtime::Task<Result<void>> await_first_subflow(transport::BondedQuicConnPtr bonded, SessionClock& clock) {
  return runtime::with_deadline(clock, kBondFirstSubflowWait, first_subflow(std::move(bonded)));
}

// On unless switched off: " OFF " and "0" give false, while an unset, empty or unknown value such
// as "no" gives true.
bool direct_upgrade_from(std::optional<std::string_view> value) {
  if (!value) return true;
  std::string v(trim(*value));
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return !(v == "0" || v == "false" || v == "off");
}

std::uint16_t mc_udp_port_from(std::optional<std::string_view> value) {
  return detail::port_from(value);
}

// A blank value counts as unset and gives the default server.
std::string stun_url_from(std::optional<std::string_view> value) {
  if (value) {
    auto v = trim(*value);
    if (!v.empty()) return std::string(v);
  }
  return std::string(kDefaultStunUrl);
}

// At most one of the four flags is set: multiconnect and upgrade exclude each other, and the role
// picks dialer or acceptor. A relayed session gets none. Role 0 without multiconnect and with the
// knob on gets upgrade_dialer alone.
QuicRoles quic_roles(const SessionParams& p, std::uint8_t role, bool upgrade_env) {
  QuicRoles r;
  r.mc_dialer = p.multiconnect && role == 0 && !p.relay;
  r.mc_acceptor = p.multiconnect && role == 1 && !p.relay;
  const bool upgrade = upgrade_env && !p.relay && !p.multiconnect;
  r.upgrade_dialer = upgrade && role == 0;
  r.upgrade_acceptor = upgrade && role == 1;
  return r;
}

std::uint8_t advertised_mc_paths(const QuicRoles& r, std::size_t bond_ifaces) {
  // Clamped before narrowing to one byte: 300 interfaces are advertised as 255, and 256 would
  // otherwise wrap to 0, which the peer reads as no subflows.
  if (r.mc_dialer) return static_cast<std::uint8_t>(std::min<std::size_t>(bond_ifaces, 255));
  // An upgrade asks for one extra path. Acceptors advertise 0, since they wait for subflows and do
  // not dial them.
  return r.upgrade_dialer ? 1 : 0;
}

// The list sent by the server replaces the configured one; the two are not merged. The server's
// single username and credential are repeated for each of its URLs. A missing or empty list falls
// back to the configured servers.
std::vector<TurnServer> turn_servers_for(const std::optional<signal::TurnConfig>& server,
                                         const std::vector<TurnServer>& configured) {
  if (server && !server->urls.empty()) {
    std::vector<TurnServer> out;
    for (const auto& u : server->urls) out.push_back(TurnServer{u, server->username, server->credential});
    return out;
  }
  return configured;
}

// Runs in a fixed order: open the subflow socket, traverse NAT, bring up the main QUIC connection,
// then add subflows. The NAT exchange carries the socket's port and the path count out, and brings
// back the peer's fingerprint, which the TLS set-up needs.
runtime::Task<Result<PeerSession>> connect_quic(SessionParams params, std::uint8_t role, signal::SignalConn conn,
                                                AttemptPhase phase) {
  auto ex = co_await asio::this_coro::executor;
  if (!params.cert) co_return fail("quic: no session certificate");
  // params.clock must not be null. This reference and the one to the certificate point into
  // params, so params must not be moved from below.
  auto& clock = *params.clock;
  const auto& cert = *params.cert;

  const auto roles = quic_roles(params, role, direct_upgrade_from(view(runtime::knob_trimmed(runtime::Knob::quic_direct_upgrade))));
  std::vector<BondInterface> bond_ifaces;
  // Stays empty for an upgrade dialer, which advertises its one path without choosing an
  // interface.
  if (roles.mc_dialer) bond_ifaces = interfaces_for_addrs(params.iface_addrs);
  const std::uint8_t mc_paths = advertised_mc_paths(roles, bond_ifaces.size());

  std::optional<transport::UdpFd> mc_socket;
  std::uint16_t mc_port = 0;
  if (roles.mc_acceptor || roles.upgrade_acceptor) {
    auto s = transport::udp_socket_new(mc_udp_port_from(view(runtime::knob_trimmed(runtime::Knob::mc_udp_port))));
    // Failing to open the socket is not fatal: mc_port stays 0, a peer that sees 0 does not dial
    // subflows, and the session runs on its main connection.
    if (s) {
      auto local = s->local_address();
      if (local.port() != 0) {
        mc_port = local.port();
        mc_socket.emplace(std::move(*s));
      }
    }
  }

  nat::NatConnectArgs args;
  args.ice_timeout = kQuicIceTimeout;
  args.local_fingerprint = cert.fingerprint;
  args.stun_url = stun_url_from(view(runtime::knob_trimmed(runtime::Knob::stun_url)));
  // Read before conn is moved into nat_connect below. With no_relay the list stays empty, so ICE
  // has no TURN server to use.
  if (!params.no_relay) args.turn_servers = turn_servers_for(conn.turn_config(), params.turn_servers);
  args.announce = std::move(phase);
  args.mc_udp_port = mc_port;
  args.answerer = role == 1;
  args.relay_only = params.relay;
  // The Ice rung sets no_fallback, which turns this off; a plain QUIC session without a ladder may
  // leave it on.
  args.relay_fallback = !params.no_fallback && !params.no_relay;
  args.force_turn = params.force_turn;
  args.no_relay = params.no_relay;
  // A shared flag, not a copy of its value: what is learned here about the peer stays visible to
  // the later rungs.
  args.peer_refuses_relay = params.peer_refuses_relay;
  args.require_verify = verification_required();
  args.mobile = params.mobile;
  args.mc_paths = mc_paths;
  auto nc = co_await nat::nat_connect(std::move(conn), std::move(args));
  if (!nc) co_return std::unexpected(std::move(nc).error());

  auto sock = nat::PacketSocket::create(ex, nc->link);
  quic::Connection main;
  quic::Endpoint main_ep;
  if (role == 1) {
    // The server configuration is built from the fingerprint the NAT exchange delivered, so it
    // cannot be prepared any earlier.
    auto tls = transport::peer_tls_server_config(cert, nc->peer_fingerprint);
    if (!tls) co_return std::unexpected(std::move(tls).error());
    auto cfg = transport::quic_config_from_tls(*tls, transport::quic_transport_config());
    auto ep = nat::nat_quic_endpoint(ex, sock, cfg);
    if (!ep) co_return std::unexpected(std::move(ep).error());
    // The endpoint hands over a connection once its handshake has completed, so one wait
    // covers both the peer's dial and its handshake.
    auto r = co_await (ep->accept() || clock.sleep(kQuicAcceptWait));
    if (r.index() == 1) co_return fail("quic: timed out waiting for the peer to dial (it may have failed its own connect)");
    auto& acc = std::get<0>(r);
    if (!acc) co_return fail("quic: no incoming");
    main = std::move(*acc);
    // The endpoint moves out together with its connection; left in ep, it would be destroyed at
    // the end of this branch.
    main_ep = std::move(*ep);
  } else {
    auto tls = transport::peer_tls_client_config(cert, nc->peer_fingerprint);
    if (!tls) co_return std::unexpected(std::move(tls).error());
    auto cfg = transport::quic_config_from_tls(*tls, transport::quic_transport_config());
    cfg.tls.server_name = std::string(kQuicServerName);
    // No server configuration: this endpoint only dials.
    auto ep = nat::nat_quic_endpoint(ex, sock, std::nullopt);
    if (!ep) co_return std::unexpected(std::move(ep).error());
    // The packets travel through sock, so the dial needs no real address; nc->remote_addr serves
    // the subflows and the session's details.
    auto c = co_await ep->connect(nat::virtual_peer_addr(), cfg);
    if (!c) co_return fail("quic dial: {}", c.error().message);
    main = std::move(*c);
    main_ep = std::move(*ep);
  }

  // Holds the watchdog until GuardedConn takes it over at the end, so it is already running while
  // subflows are set up.
  detail::TaskSet guards;
  guards.add(runtime::spawn(ex, link_watchdog(main, sock)));

  transport::PeerConnPtr peer_conn;
  // A subflow needs a direct route: a relayed path yields no peer address to dial.
  const bool subflows_possible = !nc->relayed && nc->remote_addr.has_value();
  if (subflows_possible && (roles.mc_acceptor || roles.upgrade_acceptor) && nc->peer_mc_paths != 0 && mc_socket) {
    auto tls = transport::peer_tls_server_config(cert, nc->peer_fingerprint);
    if (!tls) co_return std::unexpected(std::move(tls).error());
    auto cfg = transport::quic_config_from_tls(*tls, transport::quic_transport_config_mtu());
    // The socket whose port was advertised is the one that must listen, so it is moved in and not
    // bound afresh.
    auto sub_ep = transport::endpoint_from_socket(ex, std::move(*mc_socket), cfg);
    mc_socket.reset();
    if (!sub_ep) co_return std::unexpected(std::move(sub_ep).error());
    auto bonded = transport::bonded_quic_conn_new_listener(ex, {main}, {main_ep});
    if (!bonded) co_return std::unexpected(std::move(bonded).error());
    // The number of subflows to accept comes from the peer and is capped by kMaxAcceptedSubflows.
    SubflowAcceptArgs a{*sub_ep, *bonded, main,
                        std::min<std::size_t>(nc->peer_mc_paths, kMaxAcceptedSubflows), roles.upgrade_acceptor,
                        params.clock};
    runtime::spawn(ex, subflow_accept_task(std::move(a)));
    peer_conn = *bonded;
  } else if (subflows_possible && (roles.mc_dialer || roles.upgrade_dialer) && nc->peer_mc_udp_port != 0) {
    // Host from the connected path, port from the peer's advertisement: the path's own port
    // belongs to the ICE link, not to the subflow listener.
    const nat::SocketAddr target(nc->remote_addr->address(), nc->peer_mc_udp_port);
    auto bonded = transport::bonded_quic_conn_new({main}, {main_ep}, {main_label(nc->local_addr, target)});
    if (!bonded) co_return std::unexpected(std::move(bonded).error());
    SubflowDialArgs a;
    a.cert = cert;
    a.peer_fp = nc->peer_fingerprint;
    if (roles.mc_dialer) a.bond_ifaces = bond_ifaces;
    a.target = target;
    a.bonded = *bonded;
    a.main = main;
    a.count = mc_paths;
    a.upgrade = roles.upgrade_dialer;
    a.clock = params.clock;
    runtime::spawn(ex, subflow_dial_task(std::move(a)));
    // The result is dropped on purpose: after a timeout the session goes on over the main
    // connection. An upgrade does not wait at all, so its subflow may join later.
    if (roles.mc_dialer) (void)co_await await_first_subflow(*bonded, clock);
    peer_conn = *bonded;
  } else {
    peer_conn = transport::SingleQuicConn::make(main, main_ep);
  }
  // Closes a listener that found no use, for instance when the path is relayed or the peer
  // advertised no paths.
  mc_socket.reset();

  // Without the code there is nothing for the users to compare, so the attempt fails instead of
  // returning an unverifiable session.
  if (nc->sas.empty()) co_return fail("internal: QUIC connect produced no committed SAS");

  PeerSession s;
  s.peer_fingerprint = nc->peer_fingerprint;
  s.sas = nc->sas;
  s.peer_identity = nc->peer_identity;
  std::optional<boost::asio::ip::address> peer_ip;
  // Left empty on a relayed path, where the remote address would not be the peer's own.
  if (!nc->relayed && nc->remote_addr) peer_ip = nc->remote_addr->address();
  s.conn = std::make_shared<detail::GuardedConn>(std::move(peer_conn), guards.release(), peer_ip);
  if (nc->relay_limited) s.session_flag = nc->relay_limited;
  s.role = role;
  s.relayed = nc->relayed;
  s.turn = nc->turn;
  // Reflects the setting, not the subflow count: an upgraded session has false here even with a
  // second path.
  s.bonded = params.multiconnect;
  s.peer_require_verify = nc->peer_require_verify;
  s.peer_mobile = nc->peer_mobile;
  s.route_kind = 1;
  s.clock = params.clock;
  // Three values: 1 for native IPv6, 0 for another direct address, 2 when there is no direct
  // address to judge by.
  if (nc->relayed || !nc->remote_addr) {
    s.ipv6 = 2;
  } else {
    s.ipv6 = nat::is_native_ipv6(nc->remote_addr->address()) ? 1 : 0;
  }
  co_return s;
}

}  // namespace kavri::agent
