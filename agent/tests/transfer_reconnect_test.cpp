// The outer reconnect's decisions: back-off schedule and jitter bounds, attempt and time
// limits, the classes that are retried, the wait limit of re-dials, the fingerprint pin, and
// which ends of a connection count as the peer stopping the transfer on purpose.
#include "kavri/agent/reconnect.hpp"

#include <limits>
#include <random>

#include <gtest/gtest.h>

using namespace kavri::agent;
using namespace std::chrono_literals;

// Attempts 0 and 1 share the base delay, then it doubles up to the cap: attempt 5 gives 1000 × 2^4
// = 16000 ms, and attempt 6 would give 32000 but is held at 20000.
TEST(Backoff, DefaultPolicyScheduleAndJitterBounds) {
  struct Case {
    std::uint32_t attempt;
    std::uint64_t lo, hi;
  } cases[] = {
      {0, 500, 1000},    {1, 500, 1000},    {2, 1000, 2000},   {3, 2000, 4000},   {4, 4000, 8000},
      {5, 8000, 16000},  {6, 10000, 20000}, {7, 10000, 20000}, {12, 10000, 20000}, {199, 10000, 20000},
  };
  // The fixed seed makes the 200 draws of each case the same in every run, so a failure can be
  // repeated.
  std::mt19937_64 rng(7);
  for (const auto& c : cases) {
    const auto d = backoff_delay_ms(kDefaultReconnectPolicy, c.attempt);
    EXPECT_EQ(d, c.hi) << "attempt " << c.attempt;
    // The extremes of the draw reach both ends of [d/2, d].
    EXPECT_EQ(jittered_wait(d, 0).count(), static_cast<std::int64_t>(c.lo));
    // With d = 1000 a draw of 0 gives 500 and a draw of 500 gives 1000. A draw reduced modulo d/2
    // instead of d/2 + 1 would fold 500 back to 0 and miss the upper end.
    EXPECT_EQ(jittered_wait(d, d / 2).count(), static_cast<std::int64_t>(c.hi));
    for (int i = 0; i < 200; ++i) {
      const auto w = static_cast<std::uint64_t>(jittered_wait(d, rng()).count());
      EXPECT_GE(w, c.lo);
      EXPECT_LE(w, c.hi);
    }
  }
}

TEST(Backoff, ZeroBaseWaitsNothingAndHugeBaseSaturatesToTheCap) {
  ReconnectPolicy zero{0ns, 20s, 0ns, 12};
  EXPECT_EQ(backoff_delay_ms(zero, 5), 0u);
  // A zero delay leaves one possible wait, so even the largest draw must come out as 0.
  EXPECT_EQ(jittered_wait(0, std::numeric_limits<std::uint64_t>::max()).count(), 0);

  ReconnectPolicy huge{std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()),
                       std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), 0ns, 0};
  const auto cap = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(huge.max).count());
  EXPECT_EQ(backoff_delay_ms(huge, 30), cap);  // base × 2^20 overflows and is capped
  // The full-range draw checks that adding the jitter to a huge half does not wrap round below cap
  // / 2.
  EXPECT_GE(static_cast<std::uint64_t>(jittered_wait(cap, std::numeric_limits<std::uint64_t>::max()).count()),
            cap / 2);
}

// Each text goes through retry_after, which returns a wait or nothing. The last row fixes the
// default: a text that matches no known class is final, so a new transient error is retried only
// once the classifier knows it.
TEST(RetryDecision, OnlyTransientClassesAreRetried) {
  const std::string changed = fingerprint_changed_message("aa", "bb");
  struct Case {
    std::string error;
    bool retried;
  } cases[] = {
      {"connection lost", true},
      {"connect: timed out after 30000 ms", true},
      {"quic: handshake failed", true},
      {"peer error: busy later", true},
      {"peer gone", true},
      {"incomplete transfer: 3 chunks missing", true},
      {"control closed", true},
      {"signal dial: connection refused", true},
      {"unexpected eof", true},
      {"relay rate limit exceeded", true},
      {"receiver reported root-hash mismatch", false},
      {"version mismatch: the other side speaks p2p wire rev 2..3", false},
      {changed, false},
      {"io error: disk full", false},
      {"401 unauthorized", false},
      {"something nobody classified", false},
  };
  for (const auto& c : cases) {
    // A fresh state per case keeps the attempt count at 1 and the first failure unset, so only the
    // error text can decide.
    ReconnectState st(600s);
    st.begin_attempt();
    auto w = st.retry_after(c.error, ShareClock::time_point{}, 0);
    EXPECT_EQ(w.has_value(), c.retried) << c.error;
  }
}

TEST(RetryDecision, AttemptLimitsOfTheDefaultAndTheMobilePolicies) {
  struct Case {
    bool mobile;
    std::uint32_t last_attempt;
  } cases[] = {{false, 12}, {true, 200}};
  for (const auto& c : cases) {
    ReconnectState st(600s);
    PeerSession s;
    s.peer_mobile = c.mobile;
    auto now = ShareClock::time_point{};
    st.begin_attempt();
    // The limits follow from this call: a session with peer_mobile set switches the state from the
    // default to the extended policy.
    st.on_good_connection(s);
    std::uint32_t ended_at = 0;
    // 300 lies above both limits, so a state that never gives up leaves ended_at at 0 and fails
    // the test instead of looping for ever.
    for (std::uint32_t i = 1; i <= 300; ++i) {
      // Attempt 1 was begun before the loop, because the good connection belongs to it; beginning
      // it again here would put the count one ahead of i.
      if (i > 1) st.begin_attempt();
      ASSERT_EQ(st.attempt(), i);
      // Failures close together, so only the attempt limit counts.
      if (!st.retry_after("connection lost", now, 0)) {
        // retry_after is asked once attempt i has failed, so the limit counts attempts made: on
        // the desktop failure 11 still earns a retry and failure 12 does not.
        ended_at = i;
        break;
      }
    }
    EXPECT_EQ(ended_at, c.last_attempt) << (c.mobile ? "mobile" : "desktop");
  }
}

TEST(RetryDecision, MobilePeerRetriesFor900SecondsAfterTheFirstFailure) {
  ReconnectState st(600s);
  PeerSession s;
  s.peer_mobile = true;
  st.begin_attempt();
  st.on_good_connection(s);
  EXPECT_EQ(st.policy(), kExtendedReconnectPolicy);
  const auto t0 = ShareClock::time_point{} + 1h;
  ASSERT_TRUE(st.retry_after("connection lost", t0, 0));
  st.begin_attempt();
  EXPECT_TRUE(st.retry_after("connection lost", t0 + 899s, 0));
  st.begin_attempt();
  // The window is half-open: 899 s is inside, 900 s is out. This is only attempt 3 of 200, so it
  // is the time that ends it.
  EXPECT_FALSE(st.retry_after("connection lost", t0 + 900s, 0));

  // A desktop peer has no time window, only the attempt limit.
  ReconnectState desk(600s);
  PeerSession d;
  desk.begin_attempt();
  desk.on_good_connection(d);
  ASSERT_TRUE(desk.retry_after("connection lost", t0, 0));
  desk.begin_attempt();
  EXPECT_TRUE(desk.retry_after("connection lost", t0 + 100h, 0));
}

// The second failure comes 1000 s after t0, past the 900 s window, and is retried only because the
// good connection cleared the old instant. The last one is 1899 - 1000 = 899 s after the new
// instant, just inside.
TEST(RetryDecision, AGoodConnectionClearsTheFailureInstant) {
  ReconnectState st(600s);
  PeerSession mobile;
  mobile.peer_mobile = true;
  st.begin_attempt();
  st.on_good_connection(mobile);
  const auto t0 = ShareClock::time_point{} + 1h;
  ASSERT_TRUE(st.retry_after("connection lost", t0, 0));
  EXPECT_EQ(st.first_failure(), t0);
  st.begin_attempt();
  st.on_good_connection(mobile);
  EXPECT_FALSE(st.first_failure().has_value());
  // Counted afresh from the failure after the good connection.
  EXPECT_TRUE(st.retry_after("connection lost", t0 + 1000s, 0));
  st.begin_attempt();
  EXPECT_TRUE(st.retry_after("connection lost", t0 + 1899s, 0));
}

TEST(RetryDecision, ACustomStartingPolicyIsKept) {
  ReconnectPolicy custom{2s, 5s, 60s, 3};
  ReconnectState st(600s, custom);
  PeerSession mobile;
  mobile.peer_mobile = true;
  st.begin_attempt();
  // A mobile peer replaces only the default starting policy; a policy given by the caller survives
  // the connection.
  st.on_good_connection(mobile);
  EXPECT_EQ(st.policy(), custom);
  EXPECT_EQ(st.wait_limit(), std::optional<std::chrono::nanoseconds>(600s));  // 60 s raises nothing
  // 2 s × 2^2 = 8 s, held at the policy's own cap of 5 s.
  EXPECT_EQ(backoff_delay_ms(custom, 3), 5000u);
}

// begin_attempt returns the time this attempt may wait for the peer. Later attempts take the
// smaller of the given window and 30 s, so 10 s stays 10 s.
TEST(WaitLimit, FirstAttemptUsesTheGivenWindowLaterOnesAtMost30Seconds) {
  struct Case {
    std::optional<std::chrono::nanoseconds> given;
    std::chrono::nanoseconds first, later;
  } cases[] = {
      {std::chrono::nanoseconds(600s), 600s, 30s},
      {std::nullopt, 30s, 30s},
      {std::chrono::nanoseconds(10s), 10s, 10s},
  };
  for (const auto& c : cases) {
    ReconnectState st(c.given);
    EXPECT_EQ(st.begin_attempt(), c.first);
    EXPECT_EQ(st.begin_attempt(), c.later);
    EXPECT_EQ(st.begin_attempt(), c.later);
  }
  // A mobile peer's session raises the limit to the extended window.
  ReconnectState st(600s);
  // Two attempts first, so the limit is already down to 30 s when the mobile session raises it.
  st.begin_attempt();
  st.begin_attempt();
  PeerSession mobile;
  mobile.peer_mobile = true;
  st.on_good_connection(mobile);
  EXPECT_EQ(st.begin_attempt(), std::chrono::nanoseconds(900s));
}

TEST(FingerprintPin, AChangedFingerprintIsRefusedWithItsText) {
  EXPECT_EQ(fingerprint_changed_message("ab12", "cd34"),
            "peer fingerprint changed on reconnect (expected ab12, got cd34) — aborting for safety");
  ReconnectState st(600s);
  PeerSession s;
  s.peer_fingerprint = "ab12";
  EXPECT_FALSE(st.check_fingerprint(s));  // nothing pinned yet
  st.pin("ab12");
  EXPECT_FALSE(st.check_fingerprint(s));
  s.peer_fingerprint = "cd34";
  auto changed = st.check_fingerprint(s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, fingerprint_changed_message("ab12", "cd34"));
  // The refusal text has to stay outside the retryable classes, or a reconnect would dial the
  // changed peer again.
  EXPECT_FALSE(is_retryable_failure(*changed));
}

TEST(PeerStop, OnlyThePeersCloseWithTheStopReasonCountsAsAStop) {
  using Kind = kavri::quic::CloseInfo::Kind;
  auto info = [](Kind k, std::uint64_t code, std::string_view reason) {
    kavri::quic::CloseInfo i;
    i.kind = k;
    i.code = code;
    i.reason.assign(reason.begin(), reason.end());
    return std::optional<kavri::quic::CloseInfo>(i);
  };
  // Several rows differ from the matching one in a single field, so kind, code and exact reason
  // are each shown to be needed. The reason must match whole: one extra character is enough to
  // fail it.
  const struct {
    const char* name;
    std::optional<kavri::quic::CloseInfo> end;
    bool stop;
  } cases[] = {
      {"the peer's stop", info(Kind::kPeerApplication, 0, "transfer stopped"), true},
      {"still open", std::nullopt, false},
      {"our own close with that reason", info(Kind::kLocal, 0, "transfer stopped"), false},
      {"another code", info(Kind::kPeerApplication, 1, "transfer stopped"), false},
      {"the peer's failure", info(Kind::kPeerApplication, 0, "transfer failed"), false},
      {"no reason", info(Kind::kPeerApplication, 0, ""), false},
      {"a longer reason", info(Kind::kPeerApplication, 0, "transfer stopped!"), false},
      {"a transport close", info(Kind::kPeerTransport, 0, "transfer stopped"), false},
      {"idle time-out", info(Kind::kIdleTimeout, 0, ""), false},
      {"link gone", info(Kind::kLocal, 0, "link closed"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(stopped_on_purpose(c.end), c.stop) << c.name;
}
