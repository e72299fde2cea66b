// The receiving side's retry decisions: back-off with jitter, attempt and time limits, the
// fingerprint pin and the policy reset after each good connection.
#include "kavri/agent/reconnect.hpp"
#include "kavri/agent/sas_gate.hpp"

#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <kavri/core/error_class.hpp>
#include <kavri/core/identity.hpp>

namespace kavri::agent {

namespace {

// Decides whether and when a broken session is tried again, and reads from a connection's close
// why it ended. The state object counts attempts, remembers when the current run of failures began
// and picks the policy; a failure is checked against error class, attempt limit and time limit
// before a jittered delay is returned. Clock readings and random numbers come in as arguments, so
// the retry decision depends only on its inputs and the stored state. The close checks compare who
// closed, the code and the exact reason text, and some first wait briefly for a close still on its
// way.
std::uint64_t to_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// The delay doubles with each attempt up to the policy's maximum. With a base of 1000 ms and a
// maximum of 30000 ms, attempt 1 gives 1000, attempt 2 gives 2000, and attempt 6 gives 32000, cut
// to 30000. Attempt 0 is treated like attempt 1.
std::uint64_t backoff_delay_ms(const ReconnectPolicy& policy, std::uint32_t attempt) {
  const std::uint32_t n = attempt == 0 ? 0 : attempt - 1;
  // Capping the exponent at 20 keeps the shift below defined for huge attempt counts; the factor
  // is at most 1048576.
  const std::uint32_t e = n < 20 ? n : 20;
  const std::uint64_t base = to_ms(policy.base);
  const std::uint64_t cap = to_ms(policy.max);
  const std::uint64_t factor = std::uint64_t{1} << e;
  std::uint64_t product = std::numeric_limits<std::uint64_t>::max();
  // Dividing first shows whether the product would overflow. If so, it stays at the largest value
  // and the cap decides.
  if (base <= std::numeric_limits<std::uint64_t>::max() / factor) product = base * factor;
  return product < cap ? product : cap;
}

std::chrono::milliseconds jittered_wait(std::uint64_t d, std::uint64_t r) {
  if (d == 0) return std::chrono::milliseconds(0);
  // The wait lies between half the delay and the full delay, so peers that failed together do not
  // all return together. For d = 1000, h is 500 and the result runs from 500 to 1000; for d = 5 it
  // runs from 2 to 4.
  const std::uint64_t h = d / 2;
  // h + 1 cannot overflow: h is at most 2^63 - 1.
  const std::uint64_t wait = h + r % (h + 1);
  // The clamp comes before the cast to the signed type, so a huge value cannot turn into a
  // negative wait.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(wait < kMax ? wait : kMax));
}

std::uint64_t secure_random_u64() {
  std::uint64_t v = 0;
  (void)core::ensure_sodium();
  randombytes_buf(&v, sizeof v);
  return v;
}

// The decision rests on the error's text, so rewording a message elsewhere can change whether it
// is retried.
bool is_retryable_failure(std::string_view error) { return core::is_transient(core::classify_error(error)); }

std::string fingerprint_changed_message(std::string_view expected, std::string_view got) {
  return fmt::format("peer fingerprint changed on reconnect (expected {}, got {}) — aborting for safety", expected,
                     got);
}

bool stopped_on_purpose(const std::optional<quic::CloseInfo>& info) {
  // Only an application close sent by the peer with code 0 can count as a deliberate stop. A lost
  // path, a local close or another code returns false before the reason is compared.
  if (!info || info->kind != quic::CloseInfo::Kind::kPeerApplication || info->code != 0) return false;
  return std::string_view(reinterpret_cast<const char*>(info->reason.data()), info->reason.size()) ==
         kTransferStoppedReason;
}

namespace {
// Whether this side closed the session's main connection with code 0 and `reason`.
bool closed_here_with(const PeerSession& s, std::string_view reason) {
  if (!s.conn) return false;
  auto main = s.conn->quic_connection();
  if (!main || !main->valid()) return false;
  const auto info = main->close_info();
  // kLocal is what separates this from peer_refused_code, which looks for the same reason text in
  // a close that came from the other side.
  if (!info || info->kind != quic::CloseInfo::Kind::kLocal || info->code != 0) return false;
  return std::string_view(reinterpret_cast<const char*>(info->reason.data()), info->reason.size()) == reason;
}
}  // namespace

bool stopped_here(const PeerSession& s) { return closed_here_with(s, kTransferStoppedReason); }

bool refused_here(const PeerSession& s) { return closed_here_with(s, kSasNotConfirmed); }

bool peer_refused_code(const PeerSession& s) {
  if (!s.conn) return false;
  auto main = s.conn->quic_connection();
  if (!main || !main->valid()) return false;
  const auto info = main->close_info();
  if (!info || info->kind != quic::CloseInfo::Kind::kPeerApplication || info->code != 0) return false;
  return std::string_view(reinterpret_cast<const char*>(info->reason.data()), info->reason.size()) ==
         kSasNotConfirmed;
}

namespace {
// The main QUIC connection's close, waiting up to kPeerCloseWait on `clock` for a close still
// on its way: the peer's streams, or the path under the connection, may be seen to end a
// moment before the peer's close arrives. None for a session without a QUIC connection.
runtime::Task<std::optional<quic::CloseInfo>> main_close_soon(const PeerSession& s, SessionClock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!s.conn) co_return std::nullopt;
  auto main = s.conn->quic_connection();
  if (!main || !main->valid()) co_return std::nullopt;
  // Waits only when no close is known yet, and no longer than kPeerCloseWait. The result is read
  // again afterwards, so a timeout simply returns none.
  if (!main->close_info()) (void)co_await (main->closed() || clock.sleep(kPeerCloseWait));
  co_return main->close_info();
}
}  // namespace

runtime::Task<bool> peer_refused_code_soon(const PeerSession& s, SessionClock& clock) {
  (void)co_await main_close_soon(s, clock);
  // The awaited value is not needed; the wait only gives the close time to arrive, and the
  // ordinary check then reads it.
  co_return peer_refused_code(s);
}

runtime::Task<bool> peer_stopped_transfer(const PeerSession& s, SessionClock& clock) {
  co_return stopped_on_purpose(co_await main_close_soon(s, clock));
}

// Called after a stop so that the close has time to leave before the path under it is taken down.
runtime::Task<void> keep_path_after_stop(SessionClock& clock) { co_await clock.sleep(kStopCloseGrace); }

runtime::Task<void> abort_after_close(runtime::JoinHandle<void> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  (void)co_await (task.join() || runtime::sleep(2 * kStopCloseGrace));
  // Runs whether the task ended by itself or the time ran out, so a stuck task cannot outlive the
  // wait.
  task.abort();
}

ReconnectState::ReconnectState(std::optional<std::chrono::nanoseconds> connect_window, ReconnectPolicy starting)
    : given_window_(connect_window), wait_limit_(connect_window), starting_(starting), policy_(starting) {}

std::chrono::nanoseconds ReconnectState::begin_attempt() {
  ++attempt_;
  if (attempt_ == 2) {
    const std::chrono::nanoseconds redial = kRedialWindow;
    // Picks the smaller of the two: a given window shorter than kRedialWindow still holds here,
    // and a longer one is cut down.
    wait_limit_ = given_window_ && *given_window_ < redial ? *given_window_ : redial;
  }
  return wait_limit_ ? *wait_limit_ : std::chrono::nanoseconds(kRedialWindow);
}

std::optional<std::chrono::milliseconds> ReconnectState::retry_after(std::string_view error,
                                                                    ShareClock::time_point now,
                                                                    std::uint64_t random) {
  // Set once per run of failures and left alone by later ones, since max_elapsed is measured from
  // the first failure.
  if (!first_failure_) first_failure_ = now;
  if (!is_retryable_failure(error)) return std::nullopt;
  // Zero means no limit on attempts. With a limit of 3, the failure of the third attempt ends the
  // retries.
  if (policy_.max_attempts != 0 && attempt_ >= policy_.max_attempts) return std::nullopt;
  if (policy_.max_elapsed.count() > 0 && now - *first_failure_ >= policy_.max_elapsed) return std::nullopt;
  return jittered_wait(backoff_delay_ms(policy_, attempt_), random);
}

std::optional<std::string> ReconnectState::check_fingerprint(const PeerSession& s) const {
  // Until a fingerprint is pinned, any peer passes. The message returned here is meant to end the
  // transfer, not to start another try.
  if (pinned_ && *pinned_ != s.peer_fingerprint) return fingerprint_changed_message(*pinned_, s.peer_fingerprint);
  return std::nullopt;
}

void ReconnectState::on_good_connection(const PeerSession& s) {
  // A later loss then starts a new time window instead of being charged for failures before this
  // connection.
  first_failure_.reset();
  // Only the default policy is switched for a mobile peer; a starting policy chosen by the caller
  // stays. This must come before the wait limit check below, which reads the policy just selected.
  if (starting_ == kDefaultReconnectPolicy) policy_ = s.peer_mobile ? kExtendedReconnectPolicy : starting_;
  // A policy without a time window has nothing to raise the wait limit to.
  if (s.peer_mobile && policy_.max_elapsed.count() > 0 && (!wait_limit_ || *wait_limit_ < policy_.max_elapsed))
    wait_limit_ = policy_.max_elapsed;
}

}  // namespace kavri::agent
