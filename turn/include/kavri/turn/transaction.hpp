// TURN client transactions: every request to the TURN server is registered under the
// Base64 text of its transaction id, retransmitted on the TURN schedule (stun::turn_policy:
// first interval `rto_ms`, doubling to 1600 ms, seven sends) and ended by the first of: its answer,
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
#include "kavri/stun/retransmit.hpp"
#include "kavri/turn/error.hpp"
#include "kavri/turn/io.hpp"
#include "kavri/stun/stun.hpp"

namespace kavri::turn {

inline constexpr std::uint16_t kDefaultRtoMs = stun::kTurnDefaultRto.count();

// The table key of a transaction id: standard Base64, always 16 characters.
std::string transaction_key(const stun::TransactionId& id);

// How an error answer reads in a failure: "<type>", or "<type> (error <code and reason>)".
std::string error_answer_text(const stun::Message& m);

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
  // When to resend; its start is the first send.
  stun::Retransmit schedule;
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
  enum Kind { Gone, Wait, Resend, Failed } kind = Gone;
  stun::Bytes request;      // Resend
  std::string destination;  // Resend
  TimePoint wake_at{};      // Wait, Resend: when the timer is to run out next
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

  // The timer ran out at `now`: a resend when one is due (the seventh expiry instead removes
  // the transaction and delivers the failure outcome).
  TimerStep on_timer(const std::string& key, std::uint64_t serial, TimePoint now);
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
