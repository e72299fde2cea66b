// TURN client transactions: every request to the TURN server is registered under the
// Base64 text of its transaction id, retransmitted on a doubling timer (first interval
// `rto_ms`, at most 1600 ms, at most seven sends) and ended by the first of: its answer,
// the retransmission limit, a newer request with the same id, or the client's close.
// The table here does no I/O: the client's tasks feed it answers and timer expiries and
// carry out the sends it asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kavri/runtime/channel.hpp"
#include "kavri/turn/error.hpp"
#include "kavri/turn/io.hpp"
#include "kavri/turn/stun.hpp"

namespace kavri::turn {

inline constexpr std::uint16_t kDefaultRtoMs = 200;
inline constexpr std::uint16_t kMaxRtoMs = 1600;
// The seventh expiry of the timer fails the transaction: seven sends in all.
inline constexpr std::uint16_t kMaxRetransmissions = 7;

// The table key of a transaction id: standard Base64, always 16 characters.
std::string transaction_key(const stun::TransactionId& id);

struct TransactionOutcome {
  stun::Message message;  // empty when `error` is set
  Endpoint from;          // 0.0.0.0:0 when there is no answer
  std::uint16_t retries = 0;
  std::optional<TurnError> error;
};

struct StunTransaction {
  std::string key;
  stun::Bytes request;
  std::string destination;
  std::uint16_t retransmissions = 0;
  std::uint16_t interval_ms = kDefaultRtoMs;
  // Absent for a request sent with the no-wait flag.
  std::optional<runtime::OneShotSender<TransactionOutcome>> outcome;
  // The MESSAGE-INTEGRITY key of an authenticated request; its answers must carry a valid
  // MESSAGE-INTEGRITY (401 and 438 error answers excepted, which cannot).
  stun::Bytes integrity;
  // Ends the retransmission timer task; fired whenever the transaction leaves the table.
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::uint64_t serial = 0;  // set by the table; tells a replaced transaction from its successor
};

// What one expiry of a transaction's retransmission timer asks for.
struct TimerStep {
  enum Kind { Gone, Resend, Failed } kind = Gone;
  stun::Bytes request;      // Resend
  std::string destination;  // Resend
  std::uint16_t next_interval_ms = 0;
};

enum class MatchResult { NoTransaction, Delivered, Rejected };

class TransactionTable {
 public:
  // Registers `t` and returns its serial. A transaction already under the same key is
  // replaced; its waiter sees the queue end ("transaction closed") and its timer stops.
  std::uint64_t insert(StunTransaction t);
  bool contains(const std::string& key, std::uint64_t serial) const;
  std::size_t size() const;
  // Removes a transaction without an outcome (its waiter sees "transaction closed").
  void remove(const std::string& key, std::uint64_t serial);
  // The timer's stop signal of a registered transaction.
  std::shared_ptr<StopSignal> stop_signal(const std::string& key, std::uint64_t serial) const;

  // One expiry: raises the count, doubles the interval (at most 1600 ms); the seventh
  // expiry removes the transaction and delivers the failure outcome.
  TimerStep on_timer(const std::string& key, std::uint64_t serial);
  // A resend failed: removes the transaction and delivers the same failure as the limit.
  void on_resend_failed(const std::string& key, std::uint64_t serial);

  // An answer (success or error response) from the server. An answer to an authenticated
  // request whose MESSAGE-INTEGRITY is missing or wrong is rejected and the transaction
  // keeps waiting, as if the answer had never arrived.
  MatchResult match(const stun::Message& answer, const Endpoint& from);

  // The client closes: every waiter sees "transaction closed", every timer stops.
  void close_all();

 private:
  static bool deliver_outcome(StunTransaction& t, TransactionOutcome o);
  void fail_locked(std::unordered_map<std::string, StunTransaction>::iterator it);
  mutable std::mutex m_;
  std::unordered_map<std::string, StunTransaction> map_;
  std::uint64_t next_serial_ = 0;
};

}  // namespace kavri::turn
