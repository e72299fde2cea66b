// TURN client transactions: see kavri/turn/transaction.hpp.
#include "kavri/turn/transaction.hpp"

#include <algorithm>

namespace kavri::turn {

std::string transaction_key(const stun::TransactionId& id) { return stun::base64(id); }

bool TransactionTable::deliver_outcome(StunTransaction& t, TransactionOutcome o) {
  if (!t.outcome) return false;
  auto sender = std::move(*t.outcome);
  t.outcome.reset();
  return sender.send(std::move(o)).has_value();
}

std::uint64_t TransactionTable::insert(StunTransaction t) {
  std::lock_guard lk(m_);
  t.serial = ++next_serial_;
  std::uint64_t serial = t.serial;
  auto it = map_.find(t.key);
  if (it != map_.end()) {
    // Dropping the earlier outcome sender ends its waiter with "transaction closed".
    it->second.stop->fire();
    map_.erase(it);
  }
  std::string key = t.key;
  map_.emplace(std::move(key), std::move(t));
  return serial;
}

bool TransactionTable::contains(const std::string& key, std::uint64_t serial) const {
  std::lock_guard lk(m_);
  auto it = map_.find(key);
  return it != map_.end() && it->second.serial == serial;
}

std::size_t TransactionTable::size() const {
  std::lock_guard lk(m_);
  return map_.size();
}

void TransactionTable::remove(const std::string& key, std::uint64_t serial) {
  std::lock_guard lk(m_);
  auto it = map_.find(key);
  if (it == map_.end() || it->second.serial != serial) return;
  it->second.stop->fire();
  map_.erase(it);
}

std::shared_ptr<StopSignal> TransactionTable::stop_signal(const std::string& key, std::uint64_t serial) const {
  std::lock_guard lk(m_);
  auto it = map_.find(key);
  if (it == map_.end() || it->second.serial != serial) return nullptr;
  return it->second.stop;
}

void TransactionTable::fail_locked(std::unordered_map<std::string, StunTransaction>::iterator it) {
  StunTransaction t = std::move(it->second);
  map_.erase(it);
  t.stop->fire();
  TransactionOutcome o;
  o.from = Endpoint(boost::asio::ip::address_v4::any(), 0);
  o.error = TurnError::other(fmt::format("{} {}", kind_name(TurnErrorKind::ErrAllRetransmissionsFailed), t.key));
  deliver_outcome(t, std::move(o));
}

TimerStep TransactionTable::on_timer(const std::string& key, std::uint64_t serial, TimePoint now) {
  std::lock_guard lk(m_);
  auto it = map_.find(key);
  if (it == map_.end() || it->second.serial != serial) return {};
  StunTransaction& t = it->second;
  switch (t.schedule.on_wake(now)) {
    case stun::RetransmitStep::kGiveUp: fail_locked(it); return TimerStep{TimerStep::Failed, {}, {}, {}};
    case stun::RetransmitStep::kWait: return TimerStep{TimerStep::Wait, {}, {}, t.schedule.wake_at()};
    case stun::RetransmitStep::kSend: break;
  }
  return TimerStep{TimerStep::Resend, t.request, t.destination, t.schedule.wake_at()};
}

void TransactionTable::on_resend_failed(const std::string& key, std::uint64_t serial) {
  std::lock_guard lk(m_);
  auto it = map_.find(key);
  if (it == map_.end() || it->second.serial != serial) return;
  fail_locked(it);
}

std::string error_answer_text(const stun::Message& m) {
  auto ec = m.get_error_code();
  if (!ec) return m.type().text();
  return fmt::format("{} (error {})", m.type().text(), ec->text());
}

namespace {
// 401 and 438 answers come before the server knows a valid key; they carry no integrity.
bool unauthenticated_answer_allowed(const stun::Message& m) {
  if (m.type().cls != stun::MessageClass::ErrorResponse) return false;
  auto ec = m.get_error_code();
  return ec && (ec->code == 401 || ec->code == 438);
}
}  // namespace

MatchResult TransactionTable::match(const stun::Message& answer, const Endpoint& from) {
  std::lock_guard lk(m_);
  auto it = map_.find(transaction_key(answer.transaction_id()));
  if (it == map_.end()) return MatchResult::NoTransaction;
  StunTransaction& t = it->second;
  if (!t.integrity.empty()) {
    if (answer.has(stun::attr::kMessageIntegrity)) {
      if (!answer.check_integrity(t.integrity)) return MatchResult::Rejected;
    } else if (!unauthenticated_answer_allowed(answer)) {
      return MatchResult::Rejected;
    }
  }
  StunTransaction done = std::move(t);
  map_.erase(it);
  done.stop->fire();
  TransactionOutcome o;
  o.message = answer;
  o.from = from;
  o.retries = static_cast<std::uint16_t>(done.schedule.retransmissions());
  deliver_outcome(done, std::move(o));
  return MatchResult::Delivered;
}

void TransactionTable::close_all() {
  std::unordered_map<std::string, StunTransaction> gone;
  {
    std::lock_guard lk(m_);
    gone.swap(map_);
  }
  // Dropping the outcome senders ends every waiter; firing the stops ends every timer.
  for (auto& [k, t] : gone) t.stop->fire();
}

}  // namespace kavri::turn
