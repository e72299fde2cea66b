// Retransmission schedule: see kavri/stun/retransmit.hpp.
#include "kavri/stun/retransmit.hpp"

#include <algorithm>

namespace kavri::stun {

RetransmitPolicy turn_policy(milliseconds rto) {
  return RetransmitPolicy{rto, milliseconds(1600), 7, std::nullopt};
}

RetransmitPolicy gather_policy(milliseconds deadline) {
  return RetransmitPolicy{milliseconds(250), milliseconds(2000), 0, deadline};
}

RetransmitPolicy steady_policy(milliseconds interval, unsigned max_sends, std::optional<milliseconds> deadline) {
  return RetransmitPolicy{interval, interval, max_sends, deadline};
}

Retransmit::Retransmit(const RetransmitPolicy& policy, TimePoint start)
    : policy_(policy), next_(start + policy.first), interval_(policy.first) {
  if (policy.deadline) deadline_ = start + *policy.deadline;
}

RetransmitStep Retransmit::on_wake(TimePoint now) {
  if (deadline_ && now >= *deadline_) return RetransmitStep::kGiveUp;
  if (now < next_) return RetransmitStep::kWait;
  if (policy_.max_sends != 0 && sends_ >= policy_.max_sends) return RetransmitStep::kGiveUp;
  ++sends_;
  // The wait doubles up to the cap; a first wait above the cap is followed by the cap.
  interval_ = interval_ > policy_.cap / 2 ? policy_.cap : std::min(interval_ * 2, policy_.cap);
  // Counted from the actual send, so a late wake-up does not bunch the next sends together.
  next_ = now + interval_;
  return RetransmitStep::kSend;
}

Retransmit::TimePoint Retransmit::wake_at() const { return deadline_ ? std::min(next_, *deadline_) : next_; }

}  // namespace kavri::stun
