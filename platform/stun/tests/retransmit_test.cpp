// The retransmission schedule in simulated time: when each user's sends go out and when it
// gives up, early and late wake-ups.
#include "kavri/stun/retransmit.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kavri::stun {
namespace {

using namespace std::chrono_literals;
using TimePoint = Retransmit::TimePoint;

// Not the clock's zero point, so a schedule that failed to count from its start time would show.
const TimePoint t0 = TimePoint{} + 1000s;

long long ms_since_start(TimePoint t) { return std::chrono::duration_cast<milliseconds>(t - t0).count(); }

// Wakes exactly at every wake_at() and records the sends (the first one at the start).
struct Sends {
  std::vector<long long> sends{0};
  // Stays -1 when the schedule never gives up.
  long long gave_up = -1;
};
// Drives a schedule with no real waiting: the time jumps straight to each wake_at(), so every step
// is a send or the end.
Sends run(const RetransmitPolicy& p) {
  Sends out;
  Retransmit r(p, t0);
  // Bounds the loop, so a policy with neither a send limit nor a deadline fails the test instead
  // of hanging it.
  for (int guard = 0; guard < 1000; ++guard) {
    const TimePoint now = r.wake_at();
    const auto step = r.on_wake(now);
    if (step == RetransmitStep::kGiveUp) {
      out.gave_up = ms_since_start(now);
      // The schedule counts the first send, made by its user at the start, just as the list begins
      // with 0.
      EXPECT_EQ(r.sends(), out.sends.size());
      return out;
    }
    if (step == RetransmitStep::kSend) out.sends.push_back(ms_since_start(now));
  }
  ADD_FAILURE() << "never gave up";
  return out;
}

TEST(RetransmitTest, SendTimesAndGiveUpPerUser) {
  struct Case {
    const char* user;
    RetransmitPolicy policy;
    std::vector<long long> sends;
    long long gives_up;
  };
  // With the default rto the waits are 200, 400, 800 and then 1600, the cap. The seventh send goes
  // out at 6200, and one more full wait passes before giving up at 7800. An rto of 1 s jumps to
  // the cap at once, since doubling would exceed it. For the 3 s deadline, the send after 1750
  // would fall at 3750, so the deadline ends it first.
  const Case cases[] = {
      {"TURN request, default rto", turn_policy(), {0, 200, 600, 1400, 3000, 4600, 6200}, 7800},
      {"TURN request, rto 1 s", turn_policy(1000ms), {0, 1000, 2600, 4200, 5800, 7400, 9000}, 10600},
      {"TURN request, rto above the cap", turn_policy(2000ms), {0, 2000, 3600, 5200, 6800, 8400, 10000}, 11600},
      {"STUN Binding to a server, 3 s", gather_policy(3000ms), {0, 250, 750, 1750}, 3000},
      {"mDNS lookup, 10 s", gather_policy(10000ms), {0, 250, 750, 1750, 3750, 5750, 7750, 9750}, 10000},
      {"handshake over the relay",
       steady_policy(1000ms, 15, std::nullopt),
       {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 11000, 12000, 13000, 14000},
       15000},
      {"handshake beside ICE",
       steady_policy(1000ms, 0, 15000ms),
       {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 11000, 12000, 13000, 14000},
       15000},
      {"handshake, short test ticks", steady_policy(200ms, 3, std::nullopt), {0, 200, 400}, 600},
      {"deadline before the first wait ends", gather_policy(100ms), {0}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const Sends r = run(c.policy);
    EXPECT_EQ(r.sends, c.sends);
    EXPECT_EQ(r.gave_up, c.gives_up);
  }
}

// An early wake-up returns before any state changes, so it can be repeated freely.
TEST(RetransmitTest, EarlyWakeUpsNeitherSendNorShiftTheSchedule) {
  Retransmit r(turn_policy(), t0);
  EXPECT_EQ(r.wake_at(), t0 + 200ms);
  EXPECT_EQ(r.on_wake(t0), RetransmitStep::kWait);
  EXPECT_EQ(r.on_wake(t0 + 199ms), RetransmitStep::kWait);
  EXPECT_EQ(r.sends(), 1u);
  EXPECT_EQ(r.wake_at(), t0 + 200ms);
  // Waking exactly at the due time counts as due.
  EXPECT_EQ(r.on_wake(t0 + 200ms), RetransmitStep::kSend);
  EXPECT_EQ(r.retransmissions(), 1u);
  // The doubled wait of 400 ms is added to the send at 200.
  EXPECT_EQ(r.wake_at(), t0 + 600ms);
}

TEST(RetransmitTest, LateWakeUpCountsTheNextWaitFromTheActualSend) {
  Retransmit r(gather_policy(10000ms), t0);
  EXPECT_EQ(r.on_wake(t0 + 900ms), RetransmitStep::kSend);  // due at 250, woken at 900
  EXPECT_EQ(r.wake_at(), t0 + 1400ms);                        // 900 + 500, not 250 + 500
  EXPECT_EQ(r.on_wake(t0 + 1400ms), RetransmitStep::kSend);
  // The interval has doubled from 500 to 1000 ms, counted from the send at 1400.
  EXPECT_EQ(r.wake_at(), t0 + 2400ms);
}

TEST(RetransmitTest, GivingUpIsFinalAndTheDeadlineCapsTheWait) {
  Retransmit r(steady_policy(1000ms, 0, 2500ms), t0);
  EXPECT_EQ(r.on_wake(t0 + 1000ms), RetransmitStep::kSend);
  EXPECT_EQ(r.on_wake(t0 + 2000ms), RetransmitStep::kSend);
  EXPECT_EQ(r.wake_at(), t0 + 2500ms);  // the deadline comes before the next send at 3000
  // Reaching the deadline exactly is enough to give up, even though no send is due.
  EXPECT_EQ(r.on_wake(t0 + 2500ms), RetransmitStep::kGiveUp);
  // A send would be due at 3000, but the deadline is tested first.
  EXPECT_EQ(r.on_wake(t0 + 3000ms), RetransmitStep::kGiveUp);
  // The send at the start plus those at 1000 and 2000; giving up adds none.
  EXPECT_EQ(r.sends(), 3u);

  Retransmit counted(turn_policy(), t0);
  for (auto at : {200ms, 600ms, 1400ms, 3000ms, 4600ms, 6200ms}) EXPECT_EQ(counted.on_wake(t0 + at), RetransmitStep::kSend);
  // Here the limit of seven sends ends it, as this policy has no deadline. Giving up leaves the
  // count and the due time alone, so later wake-ups get the same answer.
  EXPECT_EQ(counted.on_wake(t0 + 7800ms), RetransmitStep::kGiveUp);
  EXPECT_EQ(counted.on_wake(t0 + 99s), RetransmitStep::kGiveUp);
  EXPECT_EQ(counted.retransmissions(), 6u);
}

}  // namespace
}  // namespace kavri::stun
