// `nat_connect`: turns a joined signalling room into a datagram link to the peer. It moves
// the room's connection into an event router, exchanges commitments, then records with the
// revealed keys, checks the peer, derives the security code and returns the link: the relay
// through the signalling connection on the relay-only path, or what the ICE agent finds
// (with the relay as fall-back) on the ICE path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/signal/session.hpp>

#include "kavri/nat/addr.hpp"
#include "kavri/nat/handshake.hpp"
#include "kavri/nat/link.hpp"
#include "kavri/nat/router.hpp"

namespace kavri::nat {

struct TurnServer {
  std::string url;
  std::string username;
  std::string credential;
};

// The rung this side announces in its commitment, and the peer's commitment when the
// session already received it while waiting for the peer's rung.
struct RungAnnounce {
  std::optional<std::string> phase;
  std::uint32_t epoch = 0;
  std::optional<core::Commitment> peer_commit;
};
// The name the transfer session uses for the same record.
using AttemptPhase = RungAnnounce;

struct NatConnectArgs {
  std::chrono::milliseconds ice_timeout{20000};
  std::string local_fingerprint;
  std::string stun_url;
  std::vector<TurnServer> turn_servers;
  RungAnnounce announce;
  std::uint16_t mc_udp_port = 0;
  bool answerer = false;
  bool relay_only = false;
  bool relay_fallback = true;
  bool force_turn = false;
  bool require_verify = false;
  bool mobile = false;
  // This side never uses a relay (Paranoid): no relay path, no TURN candidate of either side,
  // no fall-back; the record tells the peer so.
  bool no_relay = false;
  // Raised when the peer's record says that it never uses a relay; may be null.
  std::shared_ptr<std::atomic<bool>> peer_refuses_relay;
  std::uint8_t mc_paths = 0;
  HandshakeTiming timing{};
};

struct NatConn {
  std::string peer_fingerprint;
  std::string sas;
  std::optional<std::string> peer_identity;
  std::optional<SocketAddr> remote_addr;
  std::optional<SocketAddr> local_addr;
  NatLinkPtr link;
  std::shared_ptr<std::atomic<bool>> relay_limited;
  std::uint16_t peer_mc_udp_port = 0;
  bool relayed = false;
  bool turn = false;
  bool peer_require_verify = false;
  bool peer_mobile = false;
  std::uint8_t peer_mc_paths = 0;
};

// ---- the ICE side, provided by the ICE agent's module ----

struct IceOutcome {
  NatLinkPtr link;  // null: no ICE connectivity
  std::optional<SocketAddr> remote_addr;
  std::optional<SocketAddr> local_addr;
  bool turn = false;
};

// One ICE attempt: made before the commitment (its credentials go into our record), started
// after the peer's record passed its checks.
class IceAttempt {
 public:
  virtual ~IceAttempt() = default;
  virtual std::string ufrag() const = 0;
  virtual std::string pwd() const = 0;
  // Starts the candidate task on the router's candidate queue, then gathering and
  // connectivity within `timeout`. An error ends the handshake ("ice gather: …").
  virtual Task<Result<IceOutcome>> connect(runtime::Receiver<std::string> remote_candidates,
                                           const signal::Offer& peer, std::chrono::milliseconds timeout) = 0;
};

struct IceSetup {
  std::string stun_url;
  std::vector<TurnServer> turn_servers;
  bool controlling = false;
  bool force_turn = false;
  // Neither side's relay candidates: none gathered, the peer's dropped. The attempt also
  // keeps off them when the peer's record refuses relays.
  bool no_relay = false;
  signal::SignalSender sender;  // for the local candidates
};

class IceBackend {
 public:
  virtual ~IceBackend() = default;
  // "ice stun url: …" or "ice agent: …" on failure.
  virtual Result<std::unique_ptr<IceAttempt>> create(const IceSetup& setup) = 0;
};
// The process-wide ICE backend: our ICE agent unless another was set; after setting none
// the ICE path fails with "ice agent: …".
void set_ice_backend(std::shared_ptr<IceBackend> backend);
std::shared_ptr<IceBackend> ice_backend();

Task<Result<NatConn>> nat_connect(signal::SignalConn signal, NatConnectArgs args);

}  // namespace kavri::nat
