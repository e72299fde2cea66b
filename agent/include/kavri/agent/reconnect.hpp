// The outer reconnect of the receiving side: when the session to the peer is lost, or the
// peer cannot be reached, the transfer re-dials with exponential back-off and jitter as long
// as the failure may heal and the attempt and time limits allow; the peer must come back
// with the certificate it was pinned to, and the security code is asked for only on the
// first connection. This is the loop's state and its decisions, without I/O; the transfer
// task drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavri/agent/session.hpp"
#include "kavri/agent/session_shared.hpp"

namespace kavri::agent {

struct ReconnectPolicy {
  std::chrono::nanoseconds base = std::chrono::seconds(1);  // delay unit of the back-off
  std::chrono::nanoseconds max = std::chrono::seconds(20);  // cap of the delay
  std::chrono::nanoseconds max_elapsed{0};  // from the first failure after a good connection; 0: no limit
  std::uint32_t max_attempts = 12;          // 0: no limit
  bool operator==(const ReconnectPolicy&) const = default;
};

inline constexpr ReconnectPolicy kDefaultReconnectPolicy{};
// For a peer that is a mobile client.
inline constexpr ReconnectPolicy kExtendedReconnectPolicy{std::chrono::seconds(1), std::chrono::seconds(20),
                                                          std::chrono::seconds(900), 200};

// The wait limit of a re-dial.
inline constexpr std::chrono::seconds kRedialWindow{30};

// Unjittered back-off in milliseconds after attempt number `attempt` failed:
// min(max, base * 2^min(attempt - 1, 20)), saturating.
std::uint64_t backoff_delay_ms(const ReconnectPolicy& policy, std::uint32_t attempt);
// The wait for a back-off of d ms and a random draw r: h + r mod (h + 1) with h = d / 2,
// so between d/2 and d; 0 for d = 0.
std::chrono::milliseconds jittered_wait(std::uint64_t d, std::uint64_t r);
// 64 bits from the cryptographically secure generator.
std::uint64_t secure_random_u64();

// Whether a failure of this text is worth another attempt (its class is transient).
bool is_retryable_failure(std::string_view error);

// "peer fingerprint changed on reconnect (expected {}, got {}) — aborting for safety".
std::string fingerprint_changed_message(std::string_view expected, std::string_view got);

// The reason a transfer stopped on purpose (the window's Stop, or the window quitting) closes
// its QUIC connection with: the peer then ends its side instead of reconnecting.
inline constexpr std::string_view kTransferStoppedReason = "transfer stopped";
// How long a receiver whose session failed waits for the peer's close of the main connection,
// to tell a transfer stopped on purpose from a lost connection.
inline constexpr std::chrono::seconds kPeerCloseWait{2};
// Whether a connection's end is the peer's close with kTransferStoppedReason.
bool stopped_on_purpose(const std::optional<quic::CloseInfo>& info);
// Whether this side closed the session's main connection with kTransferStoppedReason (its own
// window stopped the transfer): the session's task then ends without touching the status.
bool stopped_here(const PeerSession& s);
// Whether the peer of `s` stopped the transfer on purpose: its main QUIC connection closed by
// the peer with kTransferStoppedReason, waiting up to kPeerCloseWait on `clock` for a close
// still on its way. False for a session without a QUIC connection.
runtime::Task<bool> peer_stopped_transfer(const PeerSession& s, SessionClock& clock);

// Whether the peer of `s` closed its main QUIC connection as a refused security code (code 0,
// the reason of kSasNotConfirmed). False for a session without a QUIC connection.
bool peer_refused_code(const PeerSession& s);
// The same, waiting up to kPeerCloseWait on `clock` for a close still on its way when the
// connection was seen to end first.
runtime::Task<bool> peer_refused_code_soon(const PeerSession& s, SessionClock& clock);
// Whether this side closed the session's main connection as a refused security code.
bool refused_here(const PeerSession& s);

// How long a stopped transfer's task keeps the path under its closed connection.
inline constexpr std::chrono::seconds kStopCloseGrace{1};
// Holds the path (the session's links and its signalling) for kStopCloseGrace on `clock` after
// this side closed the main connection with kTransferStoppedReason. Ending at once took the
// link down first: a peer that learnt of the closed link before it had read the close took
// the stop for a loss and reconnected.
runtime::Task<void> keep_path_after_stop(SessionClock& clock);
// Aborts `task`, whose main connection was just closed with kTransferStoppedReason, unless it
// ends by itself first (after keep_path_after_stop) within twice kStopCloseGrace: aborting at
// once would tear the path down under the close.
runtime::Task<void> abort_after_close(runtime::JoinHandle<void> task);

// The loop state of one receiving role.
class ReconnectState {
 public:
  explicit ReconnectState(std::optional<std::chrono::nanoseconds> connect_window,
                          ReconnectPolicy starting = kDefaultReconnectPolicy);

  // Before each connection attempt: counts it and returns the wait limit to dial with.
  std::chrono::nanoseconds begin_attempt();
  // After a failure with `error` at `now`: the wait before the next attempt, or nullopt when
  // the role ends with this error (class not retried, attempts used up, time window spent).
  std::optional<std::chrono::milliseconds> retry_after(std::string_view error, ShareClock::time_point now,
                                                      std::uint64_t random);
  // Checks a new session against the pinned fingerprint: the error text when it changed.
  std::optional<std::string> check_fingerprint(const PeerSession& s) const;
  // A connection that counts as good: clears the failure instant, resets the policy (extended
  // for a mobile peer) and raises the wait limit for a mobile peer.
  void on_good_connection(const PeerSession& s);
  void pin(std::string fingerprint) { pinned_ = std::move(fingerprint); }

  std::uint32_t attempt() const { return attempt_; }
  const std::optional<std::string>& pinned() const { return pinned_; }
  const ReconnectPolicy& policy() const { return policy_; }
  std::optional<std::chrono::nanoseconds> wait_limit() const { return wait_limit_; }
  std::optional<ShareClock::time_point> first_failure() const { return first_failure_; }

 private:
  std::optional<std::chrono::nanoseconds> given_window_;
  std::optional<std::chrono::nanoseconds> wait_limit_;
  ReconnectPolicy starting_;
  ReconnectPolicy policy_;
  std::uint32_t attempt_ = 0;
  std::optional<ShareClock::time_point> first_failure_;
  std::optional<std::string> pinned_;
};

}  // namespace kavri::agent
