// The ICE agent's connectivity state machine (RFC 8445 checks, nomination and consent
// freshness after RFC 7675) without sockets or timers: the caller feeds it candidates,
// received datagrams and the time, and sends what it asks to send. One component, UDP only.
// Sockets are named by small numbers the caller chooses: the socket a local candidate's
// base sends from.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "kavri/ice/ice.hpp"

namespace kavri::ice {

using Endpoint = stun::Endpoint;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;

struct AgentTiming {
  // Ta: new checks are started at most once per interval.
  milliseconds pacing{20};
  // An unanswered check is sent again after this interval, with the same transaction.
  milliseconds check_interval{200};
  // Requests per check before the pair fails.
  unsigned max_requests = 7;
  // Consent requests on the selected pair, each interval this base times a factor drawn
  // evenly from 0.8 to 1.2 so that the requests of many agents do not fall in step.
  milliseconds keepalive{2000};
  // The draws of those factors: each call gives a number from 0 to 1 (0: 0.8 times the base,
  // 1: 1.2 times). Empty: the system's secure random source.
  std::function<double()> consent_random;
  // Without anything from the peer for this long the connection is Disconnected.
  milliseconds disconnected{5000};
  // Checking without a selected pair, or connected without anything from the peer, for this
  // long: Failed.
  milliseconds failed{25000};
  // The controlling agent nominates a succeeded pair only after checks have run this long,
  // by the least preferred candidate type of the pair, so that a better pair can win.
  milliseconds accept_host{0};
  milliseconds accept_srflx{500};
  milliseconds accept_prflx{1000};
  milliseconds accept_relay{2000};
};

enum class ConnectionState : std::uint8_t { New, Checking, Connected, Disconnected, Failed, Closed };
std::string_view connection_state_name(ConnectionState s);

struct Transmit {
  std::uint32_t socket = 0;
  Endpoint to;
  stun::Bytes bytes;
};

struct SelectedPair {
  Candidate local;  // the base the pair sends from (a relay candidate for a relayed pair)
  Candidate remote;
  std::uint32_t socket = 0;
  Endpoint remote_endpoint;
};

enum class Datagram : std::uint8_t {
  Stun,     // a check or a response, handled here
  Data,     // application data from the peer of a valid pair: the caller delivers it
  Dropped,  // not for us
};

class AgentCore {
 public:
  AgentCore(Role role, Credentials local, AgentTiming timing = {}, std::uint64_t tie_breaker = random_tie_breaker());

  const Credentials& local_credentials() const { return local_; }
  Role role() const { return checklist_.role(); }

  // A local candidate whose base sends from `socket`; server-reflexive candidates share the
  // socket of their host base.
  void add_local(Candidate candidate, std::uint32_t socket);
  // A remote candidate with an IP literal address.
  void add_remote(Candidate candidate);
  // Starts the checks with the peer's credentials, in `role` when given.
  void start(Credentials remote, TimePoint now, std::optional<Role> role = std::nullopt);

  Datagram handle_datagram(std::uint32_t socket, const Endpoint& from, stun::ByteView data, TimePoint now);
  void handle_timeout(TimePoint now);
  // When handle_timeout wants to run next; none while nothing is pending.
  std::optional<TimePoint> next_timeout() const;
  std::optional<Transmit> poll_transmit();

  ConnectionState state() const { return state_; }
  // The state changes since the last call, oldest first.
  std::optional<ConnectionState> poll_state();
  const std::optional<SelectedPair>& selected() const { return selected_; }
  const Checklist& checklist() const { return checklist_; }
  void close();

 private:
  struct Check {
    std::uint64_t pair = 0;
    stun::TransactionId id{};
    unsigned sent = 0;
    TimePoint next_send{};
    bool nominate = false;
    bool consent = false;
    Role role = Role::Controlling;  // the role the last request was sent with
  };

  void set_state(ConnectionState s);
  // The wait until the next consent request.
  Clock::duration consent_interval();
  std::optional<std::uint32_t> socket_of(const Candidate& local) const;
  const Candidate* local_on_socket(std::uint32_t socket) const;
  void send_check(std::uint64_t pair_id, bool nominate, bool consent, TimePoint now);
  void transmit_check(const Check& c);
  void handle_request(std::uint32_t socket, const Endpoint& from, const stun::Message& m, TimePoint now);
  void handle_response(std::uint32_t socket, const Endpoint& from, const stun::Message& m, TimePoint now);
  void select(const CandidatePair& pair, TimePoint now);
  void try_nominate(TimePoint now);
  milliseconds accept_wait(const CandidatePair& p) const;
  std::uint32_t prflx_priority(const Candidate& local) const;
  void queue(std::uint32_t socket, const Endpoint& to, const stun::Message& m);

  Credentials local_;
  std::optional<Credentials> remote_;
  AgentTiming timing_;
  std::uint64_t tie_breaker_;
  Checklist checklist_;
  std::vector<std::pair<Candidate, std::uint32_t>> locals_;
  std::map<stun::TransactionId, Check> checks_;
  std::deque<Transmit> out_;
  std::deque<ConnectionState> state_changes_;
  ConnectionState state_ = ConnectionState::New;
  std::optional<SelectedPair> selected_;
  std::vector<std::uint64_t> nominated_by_peer_;  // controlled side: USE-CANDIDATE seen on these
  bool nominating_ = false;
  bool role_repaired_ = false;  // the role was switched to repair a conflict
  TimePoint started_{};
  TimePoint next_pace_{};
  TimePoint next_keepalive_{};
  TimePoint last_heard_{};
  std::uint64_t prflx_seq_ = 0;
};

}  // namespace kavri::ice
