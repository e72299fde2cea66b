// The running ICE agent: it gathers host candidates on the given addresses, server-reflexive
// candidates by STUN Binding (RFC 8489) to the configured STUN servers and relay candidates
// through a gatherer the owner of the TURN client supplies, runs the connectivity checks of
// `AgentCore` over those sockets, resolves the peer's ".local" host names by multicast DNS
// (RFC 6762 one-shot queries), and hands out the selected pair as a datagram connection.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kavri/ice/agent_core.hpp"
#include "kavri/net/datagram_socket.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/runtime/task_clock.hpp"

namespace kavri::ice {

using runtime::Task;

// The socket a candidate's base sends from is a datagram socket: a kernel UDP socket, or a
// TURN relay. The agent's checks never wait to send (a full socket drops the datagram, as
// the network may); the connection's sends wait until the socket is writable.

// A kernel UDP socket bound to `local` with room for a burst of datagrams both ways.
Result<std::shared_ptr<net::DatagramSocket>> bind_udp_socket(const runtime::Executor& ex, const Endpoint& local,
                                                         Endpoint* bound = nullptr);

// STUN and TURN URIs (RFC 7064, RFC 7065): "stun:host[:port]", "stuns:…", "turn:host[:port][?transport=udp|tcp]",
// "turns:…".
struct IceUrl {
  std::string scheme;  // "stun", "stuns", "turn", "turns"
  std::string host;    // without brackets
  std::uint16_t port = 3478;
  std::string transport = "udp";
  std::string username;
  std::string password;
  bool is_turn() const { return scheme == "turn" || scheme == "turns"; }
  std::string text() const;
};
Result<IceUrl> parse_ice_url(std::string_view text);

// One relay obtained from a TURN server.
struct RelayAllocation {
  std::shared_ptr<net::DatagramSocket> socket;  // sends and receives through the relay
  Endpoint relayed;                         // the candidate's address
  Endpoint related;                         // the local address of the client's own socket
  Endpoint server;                          // the TURN server's address
};
using RelayGatherer = std::function<Task<Result<RelayAllocation>>(IceUrl url)>;

struct AgentConfig {
  bool controlling = false;  // the role until the checks start (dial: controlling, accept: controlled)
  std::vector<IceUrl> servers;          // STUN and TURN URLs
  bool relay_only = false;              // gather relay candidates only
  std::vector<Address> host_addresses;  // where host candidates are bound
  RelayGatherer gather_relay;           // empty: no relay candidates
  AgentTiming timing;
  milliseconds stun_timeout{3000};       // per STUN server, for the server-reflexive address
  std::uint16_t mdns_port = 5353;        // where ".local" queries go (224.0.0.251)
  std::optional<Credentials> credentials;  // fresh ones when empty
  // What every wait of the agent reads and sleeps on: the checks and consent, the STUN and
  // mDNS retransmissions (a test passes a clock whose time it moves itself).
  runtime::TaskClockPtr clock = runtime::machine_clock();
};

struct PairInfo {
  Candidate local;  // the local candidate of the pair (the relay candidate, or a host base)
  Candidate remote;
};

class Agent;

// The selected pair as a datagram connection. Dropping the last connection and agent
// handle closes the agent.
class IceConnection {
 public:
  explicit IceConnection(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}
  // One datagram from the peer (truncated to the buffer); an error once the agent failed or closed.
  Task<Result<std::size_t>> recv(std::span<std::uint8_t> buf);
  Task<Result<std::size_t>> send(std::span<const std::uint8_t> datagram);
  // Datagrams of `segment_size` bytes laid end to end (the last possibly shorter; 0: one
  // datagram), handed to the selected pair's socket in as few sends as it can take.
  Task<Result<std::size_t>> send(std::span<const std::uint8_t> data, std::size_t segment_size);
  // Segments one send carries on the selected pair's socket (1 without segmentation offload
  // or before a pair is selected).
  std::size_t max_send_segments() const;
  const std::shared_ptr<Agent>& agent() const { return agent_; }

  // The same connection for a reader and a writer that take and hand over datagrams in place
  // (a QUIC endpoint's socket), without a task of their own between them and the agent.
  //
  // Every queued datagram that has a slot, in order, each copied into its slot (truncated to
  // it) with its length in `lens`; waits for the first. An error once the agent failed or
  // closed and nothing is queued, or once `stop` was called.
  Task<Result<std::size_t>> recv_batch(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> lens);
  // Hands the datagrams (segments of `segment_size` laid end to end, 0: one datagram) to the
  // selected pair's socket without waiting: would-block when it has no room for the first
  // send (nothing went out); room for the first but not the rest loses the rest, as the
  // network may. An error once the agent failed or closed, or after `stop`, and for a datagram
  // larger than the path takes unless `path_probe` (see `net::Transmit`).
  Result<net::SendStatus> try_send(std::span<const std::uint8_t> data, std::size_t segment_size,
                                   bool path_probe = false);
  // Completes once the selected pair's socket may take a send again, or with the error that
  // ended the connection.
  Task<Result<void>> writable();
  // Completes once the agent failed or closed, or `stop` was called.
  Task<void> ended() const;
  bool has_ended() const;
  // Ends this connection for its reader and writer: a waiting `recv_batch` and `ended` complete.
  // The agent itself runs on while it has other holders.
  void stop();
  // The strand the agent's sockets are read on, where the datagrams `recv_batch` takes are queued.
  runtime::Strand strand() const;

 private:
  std::shared_ptr<Agent> agent_;
  // Guarded by the agent's mutex.
  bool stopped_ = false;
  // The selected pair's socket and the peer's address, once a send found them: the pair
  // never changes once selected.
  std::shared_ptr<net::DatagramSocket> send_sock_;
  Endpoint send_to_;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  struct State;
  using CandidateHandler = std::function<void(std::optional<Candidate>)>;
  using StateHandler = std::function<void(ConnectionState)>;

  static Result<std::shared_ptr<Agent>> create(const runtime::Executor& ex, AgentConfig config);
  ~Agent();

  Credentials local_credentials() const;
  // Called for every gathered local candidate and once with none when gathering ends.
  void on_candidate(CandidateHandler h);
  void on_state(StateHandler h);

  // Starts gathering in the background.
  Result<void> gather();
  // A remote candidate with an IP address; ".local" names go through resolve_mdns first.
  void add_remote_candidate(Candidate c);
  // Resolves a ".local" host name by multicast DNS.
  Task<Result<Address>> resolve_mdns(std::string name, milliseconds timeout = milliseconds(2000));

  // Runs the checks as the controlling (dial) or controlled (accept) agent until a pair is
  // selected; fails at once without the peer's credentials, or when the checks fail.
  Task<Result<std::shared_ptr<IceConnection>>> dial(std::string remote_ufrag, std::string remote_pwd);
  Task<Result<std::shared_ptr<IceConnection>>> accept(std::string remote_ufrag, std::string remote_pwd);

  std::optional<PairInfo> selected_pair() const;
  ConnectionState state() const;
  // Stops checks, closes every socket and relay; the connection then fails.
  Task<void> close();
  void close_now();

  std::shared_ptr<State> state_handle() const { return st_; }
  explicit Agent(std::shared_ptr<State> st) : st_(std::move(st)) {}

 private:
  Task<Result<std::shared_ptr<IceConnection>>> connect(std::string ufrag, std::string pwd, Role role);
  std::shared_ptr<State> st_;
};

// The multicast DNS messages of a one-shot ".local" lookup: a query for A or AAAA with the
// unicast-response bit set, and the reader of an answer for that name.
stun::Bytes mdns_query(std::string_view name, bool ipv6);
std::optional<Address> mdns_answer(stun::ByteView message, std::string_view name);
// An answer record for `name` (used by tests that stand in for a peer's responder).
stun::Bytes mdns_response(std::string_view name, const Address& addr);

}  // namespace kavri::ice
