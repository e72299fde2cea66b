// The congestion controller driven by scripted event sequences in simulated time: every state
// change, the plateau and loss rules, the loss cap, persistent congestion and ProbeRtt timing.
#include <kavri/transport/cc.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kavri::transport {
namespace {

using namespace std::chrono_literals;

// 1/64 s: rates and products over this tick are exact in binary floating point.
constexpr cc::Duration kTick = 15'625us;

struct Script {
  BbrLikeController c{1452};
  cc::Instant t = cc::Instant{} + 1h;
  std::uint64_t pn = 0;
  cc::Duration rtt = kTick;  // bdp = rate / 64

  void advance(cc::Duration d) { t += d; }
  void send(std::uint64_t bytes) { c.on_packet_sent(t, bytes, ++pn); }
  void ack(std::uint64_t bytes, bool app_limited = false) {
    c.on_ack(t, t, bytes, app_limited, RttEstimates{rtt, rtt, rtt});
  }
  void end(std::uint64_t in_flight = 0) { c.on_end_acks(t, in_flight, false, pn); }
  // One round whose delivery-rate sample is `rate` bytes per second (a multiple of 64).
  void sample_round(std::uint64_t rate, std::uint64_t in_flight = 0, bool app_limited = false) {
    std::uint64_t b = rate / 64;
    send(b);
    advance(kTick);
    send(b);
    advance(kTick);
    ack(b, app_limited);
    advance(kTick);
    ack(b, app_limited);
    end(in_flight);
  }
  // Drives Startup to Drain by three rounds without growth.
  void to_drain(std::uint64_t rate) {
    for (int i = 0; i < 4; ++i) sample_round(rate);
    ASSERT_EQ(c.model().state, BbrState::kDrain);
  }
  BbrState state() const { return c.model().state; }
  // Sends `bytes` and ends the acknowledgements just before `at`, then again at `at`: the
  // state is `before` the first time and `after` the second.
  void expect_switch_at(cc::Instant at, std::uint64_t bytes, BbrState before, BbrState after) {
    send(bytes);
    t = at - 1ns;
    end();
    EXPECT_EQ(state(), before);
    send(bytes);
    t = at;
    end();
    EXPECT_EQ(state(), after);
  }
};

TEST(BbrLike, NewControllerWindowAndMetrics) {
  struct Case {
    std::uint16_t mtu;
    std::uint64_t window;
  };
  for (auto [mtu, window] : {Case{1200, 38'400}, Case{1452, 38'400}, Case{9600, 38'400}, Case{9601, 38'404},
                             Case{12'000, 48'000}}) {
    BbrLikeFactory f;
    auto c = f.build(cc::Instant{}, mtu);
    EXPECT_EQ(c->window(), window) << mtu;
    EXPECT_EQ(c->initial_window(), 38'400u);
    auto m = c->metrics();
    EXPECT_EQ(m.congestion_window, window);
    EXPECT_FALSE(m.ssthresh.has_value());
    ASSERT_TRUE(m.pacing_rate_bps.has_value());
    EXPECT_EQ(*m.pacing_rate_bps, 0u);
    auto* concrete = std::any_cast<BbrLikeController*>(c->into_any());
    ASSERT_NE(concrete, nullptr);
    EXPECT_EQ(concrete->model().mss, mtu);
    EXPECT_EQ(concrete->model().state, BbrState::kStartup);
  }
}

TEST(BbrLike, StartupWindowGrowsByAckedBytesTowardsGainTarget) {
  Script s;
  // No sends, so no bandwidth sample: the target is 38,400 × 2.77.
  s.ack(10'000);
  EXPECT_EQ(s.c.model().cwnd, 48'400u);
  for (int i = 0; i < 5; ++i) s.ack(10'000);
  EXPECT_EQ(s.c.model().cwnd, 98'400u);
  s.ack(10'000);
  EXPECT_EQ(s.c.model().cwnd, 106'368u);
  s.ack(10'000);
  EXPECT_EQ(s.c.window(), 106'368u);
  EXPECT_EQ(s.c.bandwidth(), 0u);
}

TEST(BbrLike, WindowFallsToTargetAtOnce) {
  BbrModel m;
  m.mss = 1452;
  m.cwnd = 500'000;
  m.state = BbrState::kDrain;  // gain 1.0 over the 38,400 fallback
  BbrLikeController c(m);
  c.on_ack(cc::Instant{} + 1s, cc::Instant{}, 1'000, false, RttEstimates{10ms, 10ms, 10ms});
  EXPECT_EQ(c.model().cwnd, 38'400u);
}

TEST(BbrLike, LossBeforeAnySampleSetsCapButKeepsStartup) {
  Script s;
  s.send(1452);
  s.ack(20'000);
  s.c.on_congestion_event(s.t, s.t, false, 1'452);  // 6.8 % of the round
  s.end();
  ASSERT_TRUE(s.c.model().loss_cap.has_value());
  EXPECT_EQ(*s.c.model().loss_cap, 8'131u);  // max(8 × 1452 × 0.7, 4 × 1452)
  EXPECT_EQ(s.state(), BbrState::kStartup);
  EXPECT_EQ(s.c.window(), 8'131u);
  EXPECT_EQ(*s.c.metrics().ssthresh, 8'131u);
  // A second lossy round scales the existing cap, floored at 4 × mss.
  s.c.on_congestion_event(s.t, s.t, false, 100);
  s.end();
  EXPECT_EQ(*s.c.model().loss_cap, 5'808u);  // 8131 × 0.7 = 5691 < 5808
}

TEST(BbrLike, LossCapFromBdpWhenKnown) {
  Script s;
  s.sample_round(6'400'000);  // bdp = 100,000
  ASSERT_EQ(s.c.bdp(), 100'000u);
  s.send(1000);
  s.c.on_congestion_event(s.t, s.t, false, 1000);
  s.end();
  EXPECT_EQ(*s.c.model().loss_cap, 140'000u);  // 2 × bdp × 0.7
}

TEST(BbrLike, StartupPlateauAfterThreeRoundsWithoutEnoughGrowth) {
  Script s;
  s.sample_round(6'400'000);
  EXPECT_EQ(s.c.model().full_bw, 6'400'000u);
  EXPECT_EQ(s.c.model().full_bw_count, 0u);
  s.sample_round(8'000'000);  // exactly full_bw + full_bw / 4: not growth
  EXPECT_EQ(s.c.model().full_bw_count, 1u);
  s.sample_round(8'000'064);  // above the threshold: new plateau base
  EXPECT_EQ(s.c.model().full_bw, 8'000'064u);
  EXPECT_EQ(s.c.model().full_bw_count, 0u);
  s.sample_round(9'000'000);
  s.sample_round(9'000'000);
  EXPECT_EQ(s.state(), BbrState::kStartup);
  EXPECT_EQ(s.c.model().full_bw_count, 2u);
  s.sample_round(9'000'000);
  EXPECT_EQ(s.state(), BbrState::kDrain);
}

TEST(BbrLike, RoundsEndOnlyAtRoundEndPacket) {
  Script s;
  s.send(100);
  s.send(100);
  s.end();  // largest 2 >= round_end_pn 0: round ends, next round ends at 2
  EXPECT_EQ(s.c.model().round_end_pn, 2u);
  s.send(100);
  s.send(100);
  s.c.on_end_acks(s.t, 0, false, 1);  // below 2: the round goes on
  EXPECT_EQ(s.c.model().full_bw_count, 1u);
  EXPECT_EQ(s.c.model().round_end_pn, 2u);
  s.c.on_end_acks(s.t, 0, false, std::nullopt);
  EXPECT_EQ(s.c.model().full_bw_count, 1u);
  s.c.on_end_acks(s.t, 0, false, 2);
  EXPECT_EQ(s.c.model().full_bw_count, 2u);
  EXPECT_EQ(s.c.model().round_end_pn, 4u);
}

TEST(BbrLike, HighLossEndsStartupOnlyAboveTwoPercentWithModel) {
  struct Case {
    std::uint64_t acked, lost;
    bool with_model;
    BbrState expect;
  };
  for (auto [acked, lost, with_model, expect] : {
           Case{9'700, 300, true, BbrState::kDrain},     // 3 %
           Case{9'800, 200, true, BbrState::kStartup},   // 2 % exactly is not high
           Case{9'700, 300, false, BbrState::kStartup},  // no bandwidth, no min RTT yet
           Case{0, 300, true, BbrState::kStartup},       // nothing acked: not high
       }) {
    Script s;
    if (with_model) s.sample_round(6'400'000);
    s.send(1);
    s.advance(kTick);
    if (acked > 0) s.ack(acked);
    s.c.on_congestion_event(s.t, s.t, false, lost);
    s.end();
    EXPECT_EQ(s.state(), expect) << acked << "/" << lost << " model " << with_model;
    EXPECT_TRUE(s.c.model().loss_cap.has_value());
    EXPECT_FALSE(s.c.model().loss_in_round);
    EXPECT_EQ(s.c.model().acked_in_round, 0u);
    EXPECT_EQ(s.c.model().lost_in_round, 0u);
  }
}

TEST(BbrLike, AppLimitedAndSameInstantAcksGiveNoSample) {
  Script s;
  s.sample_round(6'400'000, 0, true);
  EXPECT_EQ(s.c.bandwidth(), 0u);
  // Two sends, then two acknowledgements at one instant.
  Script t;
  t.send(1000);
  t.advance(kTick);
  t.send(1000);
  t.advance(kTick);
  t.ack(1000);
  t.ack(1000);
  EXPECT_EQ(t.c.bandwidth(), 0u);
  // Sends at one instant make the send rate unlimited: the ack rate alone is the sample.
  Script u;
  u.send(1000);
  u.send(1000);
  u.ack(500);
  u.advance(kTick);
  u.ack(1000);
  EXPECT_EQ(u.c.bandwidth(), 64'000u);
}

TEST(BbrLike, FullProbeCycleWithInclusiveThresholds) {
  Script s;
  s.to_drain(6'400'000);
  const std::uint64_t bdp = *s.c.bdp();
  ASSERT_EQ(bdp, 100'000u);

  // Drain leaves once in flight is at most bdp.
  s.sample_round(6'400'000, bdp + 1);
  EXPECT_EQ(s.state(), BbrState::kDrain);
  s.sample_round(6'400'000, bdp);
  EXPECT_EQ(s.state(), BbrState::kProbeDown);
  EXPECT_EQ(s.c.model().bw_prev, 6'400'000u);
  EXPECT_EQ(s.c.model().bw_cur, 0u);
  ASSERT_TRUE(s.c.model().cruise_until.has_value());
  const cc::Instant cruise_until = *s.c.model().cruise_until;
  EXPECT_EQ(cruise_until, s.t + 2500ms);
  // The filter still spans the previous cycle.
  EXPECT_EQ(s.c.bandwidth(), 6'400'000u);

  // ProbeDown leaves once in flight is at most bdp × 0.9.
  s.sample_round(6'400'000, 90'001);
  EXPECT_EQ(s.state(), BbrState::kProbeDown);
  s.sample_round(6'400'000, 90'000);
  EXPECT_EQ(s.state(), BbrState::kCruise);

  // Cruise lasts until its end instant, inclusive.
  s.expect_switch_at(cruise_until, 100, BbrState::kCruise, BbrState::kRefill);
  EXPECT_EQ(s.c.model().probe_rounds, 0u);

  s.sample_round(6'400'000);
  EXPECT_EQ(s.state(), BbrState::kProbeUp);
  for (int i = 1; i <= 3; ++i) {
    s.sample_round(6'400'000);
    EXPECT_EQ(s.state(), BbrState::kProbeUp);
    EXPECT_EQ(s.c.model().probe_rounds, static_cast<std::uint32_t>(i));
  }
  s.sample_round(12'800'000);
  EXPECT_EQ(s.state(), BbrState::kProbeDown);
  EXPECT_EQ(s.c.model().bw_prev, 12'800'000u);
  // No cap existed, so a clean probe creates none.
  EXPECT_FALSE(s.c.model().loss_cap.has_value());
}

// In ProbeUp for `rounds` rounds over a bdp of 100,000 bytes, under a 50,000-byte loss cap.
BbrModel probing_up(std::uint32_t rounds) {
  BbrModel m;
  m.mss = 1452;
  m.state = BbrState::kProbeUp;
  m.probe_rounds = rounds;
  m.min_rtt = kTick;
  m.bw_prev = 6'400'000;  // bdp 100,000
  m.loss_cap = 50'000;
  return m;
}

TEST(BbrLike, CleanProbeUpRaisesExistingCap) {
  BbrModel m = probing_up(3);
  BbrLikeController c(m);
  c.on_end_acks(cc::Instant{} + 1h, 0, false, 0);
  EXPECT_EQ(c.model().state, BbrState::kProbeDown);
  EXPECT_EQ(c.model().loss_cap, 125'000u);
  // A cap already above 1.25 × bdp stays.
  m.loss_cap = 200'000;
  BbrLikeController d(m);
  d.on_end_acks(cc::Instant{} + 1h, 0, false, 0);
  EXPECT_EQ(d.model().loss_cap, 200'000u);
}

TEST(BbrLike, LossyProbeUpEndsEarlyWithoutRaise) {
  BbrModel m = probing_up(1);
  m.acked_in_round = 9'000;
  m.lost_in_round = 1'000;
  m.loss_in_round = true;
  BbrLikeController c(m);
  c.on_end_acks(cc::Instant{} + 1h, 0, false, 0);
  EXPECT_EQ(c.model().state, BbrState::kProbeDown);
  EXPECT_EQ(c.model().loss_cap, 100'000u);  // max(50,000 × 0.7, bdp floor)
}

TEST(BbrLike, ProbeRttEntryAfterMoreThanFiveSecondsAndItsEnd) {
  for (cc::Duration min_rtt : {cc::Duration(kTick), cc::Duration(300ms)}) {
    Script s;
    s.rtt = min_rtt;
    s.to_drain(6'400'000);
    const cc::Instant stamp = *s.c.model().min_rtt_stamp;
    const std::uint64_t cwnd_before = s.c.model().cwnd;

    s.t = stamp + 5s;  // exactly 5 s: nothing happens
    s.ack(100);
    EXPECT_EQ(s.state(), BbrState::kDrain);
    s.t = stamp + 5s + 1ns;
    s.ack(100);
    ASSERT_EQ(s.state(), BbrState::kProbeRtt);
    const cc::Duration len = std::max(min_rtt, cc::Duration(200ms));
    EXPECT_EQ(s.c.model().probe_rtt_until, s.t + len);
    // The acknowledgement that entered ProbeRtt sized the window with Drain's gain.
    EXPECT_EQ(s.c.model().cwnd, std::min<std::uint64_t>(cwnd_before + 200, *s.c.bdp()));

    // In ProbeRtt the target halves.
    const std::uint64_t prev = s.c.model().cwnd;
    const std::uint64_t half = std::max<std::uint64_t>(*s.c.bdp() / 2, 4 * 1452);
    s.ack(100);
    EXPECT_EQ(s.c.model().cwnd, half < prev ? half : std::min(prev + 100, half));

    const cc::Instant until = *s.c.model().probe_rtt_until;
    s.expect_switch_at(until, 10, BbrState::kProbeRtt, BbrState::kProbeDown);
    EXPECT_FALSE(s.c.model().probe_rtt_until.has_value());
    EXPECT_EQ(s.c.model().min_rtt_stamp, until);
    EXPECT_EQ(s.c.model().cruise_until, until + 2500ms);
  }
}

TEST(BbrLike, LowerMinRttRefreshesStampAndBackwardsClockNeverProbes) {
  Script s;
  s.ack(100);
  const cc::Instant first = *s.c.model().min_rtt_stamp;
  s.advance(3s);
  s.rtt = kTick;  // equal: not strictly smaller
  s.ack(100);
  EXPECT_EQ(s.c.model().min_rtt_stamp, first);
  s.rtt = kTick - 1ns;
  s.ack(100);
  EXPECT_EQ(s.c.model().min_rtt_stamp, s.t);
  EXPECT_EQ(s.c.model().min_rtt, kTick - 1ns);
  // A clock far behind the stamp never qualifies.
  s.t = first - 10s;
  s.ack(100);
  EXPECT_EQ(s.state(), BbrState::kStartup);
}

TEST(BbrLike, PersistentCongestionRestartsStartupKeepingModel) {
  Script s;
  s.to_drain(6'400'000);
  s.sample_round(6'400'000, 0);
  ASSERT_EQ(s.state(), BbrState::kProbeDown);
  s.send(1000);
  s.c.on_congestion_event(s.t, s.t, false, 5000);
  s.end(200'000);
  ASSERT_TRUE(s.c.model().loss_cap.has_value());
  const auto bw_prev = s.c.model().bw_prev;
  const auto min_rtt = s.c.model().min_rtt;

  s.c.on_congestion_event(s.t, s.t, true, 20'000);
  EXPECT_EQ(s.state(), BbrState::kStartup);
  EXPECT_EQ(s.c.model().cwnd, 4u * 1452);
  EXPECT_EQ(s.c.window(), 4u * 1452);
  EXPECT_FALSE(s.c.model().loss_cap.has_value());
  EXPECT_EQ(s.c.model().full_bw, 0u);
  EXPECT_EQ(s.c.model().full_bw_count, 0u);
  EXPECT_EQ(s.c.model().bw_prev, bw_prev);
  EXPECT_EQ(s.c.model().min_rtt, min_rtt);
  EXPECT_TRUE(s.c.model().loss_in_round);
}

TEST(BbrLike, CurrentWindowIsCappedAndFloored) {
  BbrModel m;
  m.mss = 1452;
  m.cwnd = 80'000;
  m.loss_cap = 50'000;
  EXPECT_EQ(BbrLikeController(m).window(), 50'000u);
  m.loss_cap = 3'000;
  EXPECT_EQ(BbrLikeController(m).window(), 5'808u);
  m.loss_cap = 90'000;
  EXPECT_EQ(BbrLikeController(m).window(), 80'000u);
  BbrLikeController c(m);
  c.on_mtu_update(30'000);
  EXPECT_EQ(c.window(), 120'000u);
}

TEST(BbrLike, PacingRateIsEightTimesBandwidth) {
  Script s;
  s.sample_round(6'400'000);
  EXPECT_EQ(*s.c.metrics().pacing_rate_bps, 51'200'000u);
}

TEST(BbrLike, CopiesEvolveIndependently) {
  Script s;
  s.sample_round(6'400'000);
  auto copy = s.c.clone_box();
  s.c.on_congestion_event(s.t, s.t, true, 1);
  s.sample_round(12'800'000);
  auto* other = std::any_cast<BbrLikeController*>(copy->into_any());
  EXPECT_EQ(other->bandwidth(), 6'400'000u);
  EXPECT_FALSE(other->model().loss_in_round);
  EXPECT_EQ(s.c.bandwidth(), 12'800'000u);
}

TEST(BbrLike, SaturatingTruncation) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(cc::saturating_u64(-1.5), 0u);
  EXPECT_EQ(cc::saturating_u64(std::nan("")), 0u);
  EXPECT_EQ(cc::saturating_u64(1.999), 1u);
  EXPECT_EQ(cc::saturating_u64(18446744073709551616.0), kMax);
  EXPECT_EQ(cc::saturating_u64(1e300), kMax);
  EXPECT_EQ(cc::saturating_u64(INFINITY), kMax);
  EXPECT_DOUBLE_EQ(cc::secs_f64(1500ms), 1.5);
  // A bandwidth that overflows the product saturates instead of wrapping.
  BbrModel m;
  m.bw_cur = kMax;
  m.min_rtt = 10s;
  EXPECT_EQ(BbrLikeController(m).bdp(), kMax);
  EXPECT_EQ(*BbrLikeController(m).metrics().pacing_rate_bps, kMax);
}

}  // namespace
}  // namespace kavri::transport
