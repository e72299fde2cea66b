// The connection ladder: both sides climb transport phases ("rungs") from the most direct to
// the most relayed, trying the same rung at the same time. The sender leads on its own timers
// and announces each rung in its commitment; the receiver waits for that announcement and
// attempts the same rung. The sessions that carry out a rung implement `SessionBackends`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/agent/session.hpp"

namespace kavri::agent {

enum class Rung : std::uint8_t { Ice = 0, Https = 1, HttpsRelay = 2, Relay = 3 };

std::string_view rung_phase(Rung r);  // "ice", "https", "https-relay", "relay"
std::string_view rung_title(Rung r);  // "UDP/ICE", "HTTPS direct", …
std::optional<Rung> rung_from_phase(std::string_view phase);
// The rungs whose data goes through a relay of the service (the HTTPS rendezvous relay, the
// signalling relay). Rung 0 may use TURN: the ICE attempt keeps off it on its own.
bool is_relay_rung(Rung r);

struct LadderPlan {
  std::vector<Rung> rungs;
  std::string label;  // "auto" or "https"
  std::vector<BondInterface> bond_interfaces;
  std::optional<std::chrono::milliseconds> https_budget;
};

using nat::AttemptPhase;

// The sessions one rung attempt runs, provided by the QUIC and HTTPS session modules (and the
// LAN path for the route policy). Each consumes the joined signalling connection it is given.
class SessionBackends {
 public:
  virtual ~SessionBackends() = default;
  virtual runtime::Task<Result<PeerSession>> connect_quic(SessionParams params, std::uint8_t role,
                                                          signal::SignalConn conn, AttemptPhase phase) = 0;
  virtual runtime::Task<Result<PeerSession>> connect_https(SessionParams params, std::uint8_t role,
                                                           signal::SignalConn conn, AttemptPhase phase, bool relay,
                                                           std::vector<BondInterface> bond) = 0;
  virtual runtime::Task<Result<PeerSession>> lan_connect(SessionParams params, std::uint8_t role) = 0;
};
using SessionBackendsPtr = std::shared_ptr<SessionBackends>;

// Process-wide sessions used when a caller gives none: the registered ones, else the real
// QUIC, HTTPS and LAN sessions (`default_session_backends`).
void register_session_backends(SessionBackendsPtr b);
SessionBackendsPtr registered_session_backends();
SessionBackendsPtr default_session_backends();

struct LadderContext {
  SessionParams params;
  LadderPlan plan;
  std::uint8_t role = 0;
  SessionBackendsPtr backends;
  SessionClockPtr clock;  // system clock when null
};

inline constexpr std::chrono::seconds kFollowerWait{45};
inline constexpr std::chrono::seconds kRungPause{2};
inline constexpr std::size_t kFollowerBuffer = 256;

// What the follower hands to its own-timer fall-back.
struct LadderHandover {
  signal::SignalConn conn;
  std::optional<core::Commitment> peer_commit;
  std::vector<RungOutcome> outcomes;
};

runtime::Task<Result<PeerSession>> run_ladder(LadderContext ctx);
runtime::Task<Result<PeerSession>> reconnect_ladder(LadderContext ctx, bool announce,
                                                    std::optional<LadderHandover> handover);
runtime::Task<Result<PeerSession>> try_rung(const LadderContext& ctx, signal::SignalConn conn, AttemptPhase phase,
                                            Rung rung);

}  // namespace kavri::agent
