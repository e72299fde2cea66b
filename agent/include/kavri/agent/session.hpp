// The transfer session layer: the parameters and result of one session opening, the route
// label, the session's signalling room join, the HTTPS session's wait for the peer's offer
// (which refuses an incompatible peer-protocol revision), the room keeper, and the address
// helpers of the session layer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/nat/addr.hpp>
#include <kavri/nat/connect.hpp>
#include <kavri/nat/interfaces.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/runtime/task_clock.hpp>
#include <kavri/signal/session.hpp>
#include <kavri/transport/cert.hpp>
#include <kavri/transport/peer_conn.hpp>

#include <boost/asio/ip/tcp.hpp>

namespace kavri::agent {

using nat::IpAddress;
using nat::TurnServer;
using RungOutcome = signal::RungOutcome;

// The clock of the session layer's waits: a runtime task clock, so one injected clock also
// drives whatever takes a task clock (the send control's timer); tests inject their own.
// sleep(d) is a wait of `d` from now, which a test clock that reasons about wait lengths
// overrides; sleep_until is the runtime's.
class SessionClock : public runtime::TaskClock {
 public:
  virtual runtime::Task<void> sleep(runtime::Duration d) { return sleep_for(d); }
};
using SessionClockPtr = std::shared_ptr<SessionClock>;
// The machine's monotonic clock (runtime::machine_clock()) as a session clock.
SessionClockPtr system_session_clock();

// What the room joins of a session learn while it waits for its peer, for the window: the
// signalling server could not be reached (with the dial's error text), the join went out to a
// reachable server (the room may still be empty), or the peer is in the room.
enum class RoomEvent : std::uint8_t { Unreachable, Joined, PeerJoined };
using RoomWatch = std::function<void(RoomEvent, std::string_view detail)>;

struct SessionParams {
  std::vector<IpAddress> iface_addrs;
  std::vector<TurnServer> turn_servers;
  std::optional<std::chrono::nanoseconds> connect_window;
  std::uint64_t rate_limit = 0;  // passed along unread; the limit acts through the progress record
  bool relay = false;            // "Relay only"
  bool no_fallback = false;      // "Direct only — no relay"
  bool multiconnect = false;
  bool fanout = false;
  bool force_turn = false;  // "TURN relay only"
  bool lan = false;
  bool mobile = false;
  // No relay of any kind carries the session (the Paranoid security level; the route policy
  // sets it from the process-wide level on every opening).
  bool no_relay = false;
  // Raised by a rung attempt whose peer said that it never uses a relay; the route policy
  // gives every opening a fresh one.
  std::shared_ptr<std::atomic<bool>> peer_refuses_relay = std::make_shared<std::atomic<bool>>(false);
  std::uint8_t transport = 0;  // 0 auto, 1 quic, 2 https
  // The calling task's state, copied for each (re-)dial.
  std::string signal_url;
  std::string code;
  std::shared_ptr<const transport::SessionCert> cert;
  // The opening's waits (accept windows, the first subflow) and the opened session's timers.
  SessionClockPtr clock = system_session_clock();
  // Told of every join's outcome; may be empty. Called on the session's tasks.
  RoomWatch room_watch;
};

inline constexpr std::size_t kMaxRungOutcomes = 8;

struct PeerSession {
  std::string peer_fingerprint;
  std::string sas;
  std::vector<RungOutcome> rungs;
  std::optional<std::string> peer_identity;
  transport::PeerConnPtr conn;
  std::shared_ptr<std::atomic<bool>> session_flag = std::make_shared<std::atomic<bool>>(false);
  std::uint8_t role = 0;
  bool relayed = false;
  bool bonded = false;
  bool peer_require_verify = false;
  bool peer_mobile = false;
  bool turn = false;
  std::uint8_t route_kind = 0;  // 0 or 1 QUIC, 2 HTTPS
  std::uint8_t ipv6 = 2;        // 0 IPv4, 1 IPv6, 2 unknown
  // The clock of the opening, for the session's own waits and timers.
  SessionClockPtr clock = system_session_clock();
};

// Whether the opening must keep off every relay: this side is Paranoid, or a rung attempt
// learned that the peer is.
bool relays_refused(const SessionParams& p);
// Who refuses the relays, for error texts: this side's level first.
std::string_view relay_refusal(const SessionParams& p);

// "https-direct", "quic-direct", "https-relay", "quic-turn", "ws-relay"; "-v6" on direct
// routes with ipv6 == 1.
std::string route_label(const PeerSession& s);

// Joins the session's room and waits until the peer is in it (following at most two
// sub-room reassignments; the receiver rides out "already in use" every 250 ms).
runtime::Task<Result<signal::SignalConn>> join_session_room(std::string signal_url, std::string code,
                                                           std::uint8_t role, SessionParams params,
                                                           SessionClockPtr clock = nullptr);

// This build's peer-protocol revision range.
inline constexpr std::uint32_t kWireRevMin = 1;
inline constexpr std::uint32_t kWireRevMax = 1;
inline constexpr const char* kDownloadPage = "https://kavri.app/download";

// The peer's newest compatible offer (120 ms coalescing, 30 s overall).
runtime::Task<Result<signal::Offer>> check_wire_rev(signal::SignalConn& conn);
runtime::Task<Result<signal::Offer>> check_wire_rev(signal::SignalConn& conn, SessionClockPtr clock);

// Keeps a receiver membership of the transfer's room alive until aborted; rejoins 500 ms
// after every lost connection or failed join.
runtime::Task<void> room_keeper_task(std::string signal_url, std::string code);

// ---- addresses ----

struct BondInterface {
  std::optional<std::string> name;
  std::optional<std::uint32_t> index;
  IpAddress addr;
  bool operator==(const BondInterface&) const = default;
};

std::vector<BondInterface> interfaces_for_addrs(const std::vector<IpAddress>& addrs);
// Same over a given enumeration and local-address list (for tests).
std::vector<BondInterface> interfaces_for_addrs_from(const std::vector<IpAddress>& addrs,
                                                     const std::vector<nat::IfEntry>& entries,
                                                     const std::vector<IpAddress>& local);
// Comma-separated socket addresses this side advertises (KAVRI_ADVERTISE_IP or local ones).
std::string advertised_addresses(std::uint16_t port);
std::string advertised_addresses_from(std::optional<std::string> env, const std::vector<IpAddress>& local,
                                      std::uint16_t port);
// "host:8443" of the service's TCP relay (KAVRI_RELAY_TCP overrides).
std::string relay_tcp_addr(std::string_view signal_url);
runtime::Task<Result<boost::asio::ip::tcp::endpoint>> resolve_peer_address(std::string host_port);
using nat::is_native_ipv6;
// "[a, b]" list notation of addresses.
std::string format_addr_list(const std::vector<IpAddress>& addrs);

}  // namespace kavri::agent
