// The ICE path of the NAT traversal handshake on our ICE agent: the agent's set-up from the
// STUN and TURN servers (relay candidates from our TURN client), the local candidates sent
// to the peer in `candidate` messages, the peer's candidates fed to the agent through the
// count cap and the address test, the connectivity race within the time limit, the
// no-connectivity line, and the selected pair as an `IceLink`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kavri/ice/agent.hpp>

#include "kavri/nat/connect.hpp"
#include "kavri/nat/link.hpp"
#include "kavri/nat/router.hpp"

namespace kavri::nat {

// The ICE form of a `NatLink`: the agent's connection of the selected pair. Its errors are
// of kind other with the connection's own text.
// The packet socket reads and writes it in place (`direct`).
class IceLink final : public NatLink, public DirectLink {
 public:
  explicit IceLink(std::shared_ptr<ice::IceConnection> conn) : conn_(std::move(conn)) {}
  Task<Result<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  Task<Result<std::size_t>> send(std::span<const std::uint8_t> datagram) override;
  std::size_t max_send_segments() const override { return conn_->max_send_segments(); }
  Task<Result<std::size_t>> send_segments(std::span<const std::uint8_t> data, std::size_t segment_size) override;
  const std::shared_ptr<ice::IceConnection>& connection() const { return conn_; }

  DirectLink* direct() override { return this; }
  Task<Result<std::size_t>> recv_batch(std::span<const std::span<std::uint8_t>> bufs,
                                       std::span<std::size_t> lens) override;
  Result<net::SendStatus> try_send(std::span<const std::uint8_t> data, std::size_t segment_size,
                                   bool path_probe) override;
  Task<Result<void>> writable() override;
  Task<void> ended() const override;
  bool has_ended() const override;
  void stop() override;
  std::optional<runtime::Strand> strand() const override { return conn_->strand(); }

 private:
  std::shared_ptr<ice::IceConnection> conn_;
};

struct AgentBackendOptions {
  // Where host candidates are bound; the machine's usable interface addresses when empty.
  std::function<std::vector<IpAddress>()> host_addresses;
  // Port of the multicast DNS queries for the peer's ".local" names.
  std::uint16_t mdns_port = 5353;
};

// The backend on our agent; `ice_backend()` returns one made with the default options
// unless another was set.
std::shared_ptr<IceBackend> make_agent_backend(AgentBackendOptions options = {});

// The agent's time-outs from KAVRI_ICE_DISCONNECTED_MS (default 5 s) and KAVRI_ICE_FAILED_MS
// (default 13 s); a value of 0 gives the agent's own 5 s and 25 s.
struct IceTimeouts {
  std::chrono::milliseconds disconnected{5000};
  std::chrono::milliseconds failed{13000};
};
IceTimeouts ice_timeouts_from_env();

// The text given when "TURN relay only" has no TURN server to use.
inline constexpr const char* kNoTurnServer =
    "ice agent: TURN relay only is set but no usable TURN server is configured";

// Feeds the peer's candidate texts to the agent: past 64 a text is dropped unread, an
// unparsable one is dropped, ".local" names are resolved by multicast DNS, and addresses the
// address test refuses are counted as filtered. With `no_relay` the peer's relay candidates
// are dropped as well: a path to the peer's TURN relay goes through a middleman.
Task<void> ice_agent_task(runtime::Receiver<std::string> remote, CandidateCountsPtr peer_counts,
                          std::shared_ptr<ice::Agent> agent, bool no_relay = false);

// The text given when the peer never uses a relay and "TURN relay only" leaves no other path.
inline constexpr const char* kTurnOnlyPeerNoRelay =
    "ice agent: route policy 'TURN relay only' allows no path here: the peer's security level is Paranoid, which "
    "never uses a relay";

// The local-candidate handler: counts the candidate by type and sends it to the peer in a
// `candidate` message; the end of gathering (none) sends nothing. A lost send is silent.
void on_local_candidate(const signal::SignalSender& sender, CandidateCounts& local,
                        const std::optional<ice::Candidate>& candidate);

// The no-connectivity line (without the "[ice] " tag).
std::string no_connectivity_line(double seconds, const CandidateCounts& local, const CandidateCounts& peer);

}  // namespace kavri::nat
