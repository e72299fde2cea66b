// The QUIC session: NAT traversal over the joined signalling room (commitments, offer and
// answer, peer checks, ICE or the signalling relay), then one QUIC connection over the
// datagram link with both certificates pinned by fingerprint, a watchdog that closes it when
// the link goes down, and, where the policy and the path allow, extra QUIC connections
// ("subflows") to the same peer: one per bonded interface, or one real-UDP path beside a
// link found by ICE (direct upgrade). The sender dials subflows, the receiver accepts them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/quic/quic.hpp>
#include <kavri/transport/bonded_quic.hpp>

#include "kavri/agent/ladder.hpp"

namespace kavri::agent {

inline constexpr std::chrono::milliseconds kQuicIceTimeout{20000};
inline constexpr std::chrono::seconds kQuicAcceptWait{30};
inline constexpr std::chrono::seconds kSubflowWindow{3};
inline constexpr std::chrono::seconds kBondFirstSubflowWait{1};
inline constexpr std::size_t kMaxAcceptedSubflows = 16;
inline constexpr std::string_view kQuicServerName = "kavri";
inline constexpr std::string_view kDefaultStunUrl = "stun:stun.l.google.com:19302";
inline constexpr std::string_view kLinkClosedReason = "link closed";

// `KAVRI_QUIC_DIRECT_UPGRADE`: off for "0", "false" or "off" (any case, trimmed).
bool direct_upgrade_from(std::optional<std::string_view> value);
// `KAVRI_MC_UDP_PORT`: trimmed, one optional "+", decimal, 16 bits; else 0.
std::uint16_t mc_udp_port_from(std::optional<std::string_view> value);
// `KAVRI_STUN_URL` trimmed when non-empty, else the built-in server.
std::string stun_url_from(std::optional<std::string_view> value);

// Subflow decisions of one call, fixed before NAT traversal.
struct QuicRoles {
  bool mc_dialer = false;
  bool mc_acceptor = false;
  bool upgrade_dialer = false;
  bool upgrade_acceptor = false;
};
QuicRoles quic_roles(const SessionParams& p, std::uint8_t role, bool upgrade_env);
// What the dialer advertises: the bonded interface count capped at 255, 1 for a direct
// upgrade, else 0.
std::uint8_t advertised_mc_paths(const QuicRoles& r, std::size_t bond_ifaces);
// The signalling server's TURN credentials when they name URLs, else the configured servers.
std::vector<TurnServer> turn_servers_for(const std::optional<signal::TurnConfig>& server,
                                         const std::vector<TurnServer>& configured);

// The multiconnect sender's wait for its first extra subflow: until the bond has one, or until
// kBondFirstSubflowWait has passed on `clock` (then of kind kTimedOut); the session goes on
// either way.
runtime::Task<Result<void>> await_first_subflow(transport::BondedQuicConnPtr bonded, SessionClock& clock);

// Opens one QUIC session over a joined signalling room.
runtime::Task<Result<PeerSession>> connect_quic(SessionParams params, std::uint8_t role, signal::SignalConn conn,
                                                AttemptPhase phase);

// ---- subflows ----

// The local address the system would send from toward `target` (no datagram is sent).
std::optional<IpAddress> local_ip_toward(const nat::SocketAddr& target);
// "addr [name]" or "addr [name if#index]", "?" for a missing name, joined with ", ".
std::string format_bond_interfaces(const std::vector<BondInterface>& ifaces);
// The interface name when there is one, else the address text.
std::string subflow_label(const BondInterface& iface);
// The interfaces a multiconnect sender dials from: same family as the target, at most `count`.
std::vector<BondInterface> subflow_picks(const std::vector<BondInterface>& ifaces, const nat::SocketAddr& target,
                                         std::size_t count);

struct DialedSubflow {
  quic::Connection conn;
  quic::Endpoint endpoint;
  std::string label;
};
// One subflow from one interface within 3 s on `clock`; nothing on any failure.
runtime::Task<std::optional<DialedSubflow>> dial_subflow(BondInterface iface, transport::SessionCert cert,
                                                         std::string peer_fp, nat::SocketAddr target,
                                                         SessionClockPtr clock);

struct SubflowDialArgs {
  transport::SessionCert cert;
  std::string peer_fp;
  std::vector<BondInterface> bond_ifaces;
  nat::SocketAddr target;
  transport::BondedQuicConnPtr bonded;
  quic::Connection main;
  std::size_t count = 0;
  bool upgrade = false;
  SessionClockPtr clock = system_session_clock();  // each dial's 3 s
};
runtime::Task<void> subflow_dial_task(SubflowDialArgs args);

struct SubflowAcceptArgs {
  quic::Endpoint endpoint;
  transport::BondedQuicConnPtr bonded;
  quic::Connection main;
  std::size_t expected = 0;
  bool upgrade = false;
  SessionClockPtr clock = system_session_clock();  // the 3 s accept window
};
runtime::Task<void> subflow_accept_task(SubflowAcceptArgs args);

}  // namespace kavri::agent
