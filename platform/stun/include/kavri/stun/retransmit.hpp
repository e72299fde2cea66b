// The retransmission schedule of a request sent over an unreliable path until its answer
// comes (RFC 5389 section 7.2.1 style): the first send goes out at the start, each later one
// after a wait that starts at `first` and doubles up to `cap`. The request is given up once
// `max_sends` sends have gone out and the wait after the last one has passed, or at
// `deadline` from the start, whichever comes first; 0 and none mean no such limit.
// The schedule does no I/O and reads no clock: the caller passes the time in, sends when told
// and sleeps until `wake_at()` (or less, when something else may end the wait).
#pragma once

#include <chrono>
#include <optional>

namespace kavri::stun {

using std::chrono::milliseconds;

struct RetransmitPolicy {
  milliseconds first{500};
  milliseconds cap{milliseconds::max()};
  unsigned max_sends = 0;
  std::optional<milliseconds> deadline;
};

// The TURN client's requests: `rto` first, doubling to 1.6 s, seven sends (the seventh
// expiry of the timer gives up: 7.8 s with the 200 ms default).
inline constexpr milliseconds kTurnDefaultRto{200};
RetransmitPolicy turn_policy(milliseconds rto = kTurnDefaultRto);
// The ICE agent's gathering requests (STUN Binding to a server, mDNS lookups): 250 ms first,
// doubling to 2 s, until `deadline`.
RetransmitPolicy gather_policy(milliseconds deadline);
// A request repeated every `interval` without doubling, for `max_sends` sends or until
// `deadline` (the NAT traversal handshake over the signalling room).
RetransmitPolicy steady_policy(milliseconds interval, unsigned max_sends, std::optional<milliseconds> deadline);

enum class RetransmitStep {
  kWait,    // nothing due yet: wait until wake_at()
  kSend,    // send the request again now (counted)
  kGiveUp,  // no answer within the schedule
};

class Retransmit {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  Retransmit() : Retransmit(RetransmitPolicy{}, TimePoint{}) {}
  // The first send goes out at `start`; the caller sends it.
  Retransmit(const RetransmitPolicy& policy, TimePoint start);

  // What to do at `now`: after the wait until wake_at() ran out, or after an early wake-up
  // for another reason (which never resends ahead of time).
  RetransmitStep on_wake(TimePoint now);
  // When the next send is due, or the request is to be given up if that comes first.
  TimePoint wake_at() const;

  unsigned sends() const { return sends_; }
  unsigned retransmissions() const { return sends_ - 1; }

 private:
  RetransmitPolicy policy_;
  std::optional<TimePoint> deadline_;
  TimePoint next_;
  milliseconds interval_;
  unsigned sends_ = 1;
};

}  // namespace kavri::stun
