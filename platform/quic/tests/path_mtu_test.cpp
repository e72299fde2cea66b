// Path-MTU discovery driven through simulated paths: the time is passed in, each probe is
// acknowledged when it fits the path and lost when it does not.
#include <gtest/gtest.h>

#include <vector>

#include "path_mtu.hpp"

namespace kavri::quic::detail {
namespace {

using Time = PathMtuDiscovery::Time;
constexpr Time kMs = 1'000'000;

struct Search {
  std::vector<std::size_t> probes;
};

// Sends every probe that is due at `now`, a millisecond apart, until none is.
Search run(PathMtuDiscovery& pm, std::size_t path_limit, Time& now) {
  Search out;
  for (int i = 0; i < 100; ++i) {
    auto size = pm.due(now);
    if (!size) break;
    std::uint64_t id = pm.next_probe_id();
    pm.probe_sent(*size);
    out.probes.push_back(*size);
    now += kMs;
    EXPECT_TRUE(pm.report(id, *size <= path_limit, now));
  }
  return out;
}

PathMtuDiscovery started(std::size_t ceiling, Time now, std::uint64_t peer_udp = 65527,
                         std::uint64_t peer_frame = 65535) {
  PathMtuDiscovery pm(true, ceiling);
  pm.start(now, peer_frame, peer_udp);
  return pm;
}

TEST(PathMtu, SearchesTheLargestSizeThePathCarries) {
  struct Case {
    const char* name;
    std::size_t ceiling, path_limit, peer_udp, want_mtu;
    std::vector<std::size_t> want_probes;  // each lost size is tried three times
  };
  const std::vector<Case> cases = {
      {"whole ceiling passes", 1452, 9000, 65527, 1452, {1452}},
      {"halving between pass and fail", 1452, 1400, 65527, 1389,
       {1452, 1452, 1452, 1326, 1389, 1420, 1420, 1420, 1404, 1404, 1404}},
      {"nothing above the minimum", 1452, 1200, 65527, 1200,
       {1452, 1452, 1452, 1326, 1326, 1326, 1263, 1263, 1263, 1231, 1231, 1231, 1215, 1215, 1215}},
      {"the peer's UDP limit lowers the ceiling", 1452, 9000, 1300, 1300, {1300}},
      {"a large ceiling", 9000, 8000, 65527, 7994, {9000, 9000, 9000, 5100, 7050, 8025, 8025, 8025, 7537, 7781, 7903, 7964, 7994, 8009, 8009, 8009}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Time now = 5 * kMs;
    auto pm = started(c.ceiling, now, c.peer_udp);
    auto s = run(pm, c.path_limit, now);
    EXPECT_EQ(pm.mtu(), c.want_mtu);
    EXPECT_EQ(s.probes, c.want_probes);
    // A finished search waits for its re-probe (or forever when the ceiling passed).
    EXPECT_FALSE(pm.due(now));
    if (c.want_mtu >= pm.ceiling()) {
      EXPECT_EQ(pm.wakeup(), PathMtuDiscovery::kNever);
    } else {
      EXPECT_GT(pm.wakeup(), now);
    }
  }
}

TEST(PathMtu, OffWhenItCannotProbe) {
  struct Case {
    const char* name;
    bool on;
    std::size_t ceiling;
    std::uint64_t peer_frame;
  };
  const std::vector<Case> cases = {
      {"switched off", false, 1452, 65535},
      {"ceiling at the minimum", true, 1200, 65535},
      {"peer takes no large datagram frames", true, 1452, 1999},
      {"peer takes no datagram frames", true, 1452, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathMtuDiscovery pm(c.on, c.ceiling);
    if (pm.on()) pm.start(0, c.peer_frame, 65527);
    EXPECT_FALSE(pm.on());
    EXPECT_FALSE(pm.due(0));
    EXPECT_FALSE(pm.due(1000 * PathMtuDiscovery::kReprobe));
    EXPECT_EQ(pm.wakeup(), PathMtuDiscovery::kNever);
    EXPECT_EQ(pm.mtu(), PathMtuDiscovery::kMinMtu);
  }
}

TEST(PathMtu, NothingIsDueBeforeTheStartOrWhileAProbeIsOut) {
  PathMtuDiscovery pm(true, 1452);
  EXPECT_FALSE(pm.due(0));  // the peer's limits are not known yet
  EXPECT_EQ(pm.wakeup(), 0u);
  pm.start(10 * kMs, 65535, 65527);
  ASSERT_EQ(pm.due(10 * kMs), 1452u);
  std::uint64_t id = pm.next_probe_id();
  pm.probe_sent(1452);
  EXPECT_FALSE(pm.due(20 * kMs));
  EXPECT_EQ(pm.wakeup(), PathMtuDiscovery::kNever);  // the report, not the clock, moves it on
  EXPECT_TRUE(pm.report(id, true, 30 * kMs));
  EXPECT_EQ(pm.mtu(), 1452u);
}

TEST(PathMtu, ReportsOfOtherDatagramsAndOlderProbesAreIgnored) {
  Time now = 0;
  auto pm = started(1452, now);
  ASSERT_TRUE(pm.due(now));
  std::uint64_t first = pm.next_probe_id();
  pm.probe_sent(1452);
  EXPECT_FALSE(pm.report(0, true, now));                            // an application datagram
  EXPECT_FALSE(pm.report(first & ~PathMtuDiscovery::kProbeIdBit, true, now));
  EXPECT_TRUE(pm.report(first, false, now));
  ASSERT_TRUE(pm.due(now));
  std::uint64_t second = pm.next_probe_id();
  pm.probe_sent(1452);
  EXPECT_FALSE(pm.report(first, true, now));  // the earlier probe's late acknowledgement
  EXPECT_EQ(pm.mtu(), PathMtuDiscovery::kMinMtu);
  EXPECT_TRUE(pm.report(second, true, now));
  EXPECT_EQ(pm.mtu(), 1452u);
}

TEST(PathMtu, TwoLossesThenAnAcknowledgementCountAsPassing) {
  Time now = 0;
  auto pm = started(1452, now);
  for (bool acked : {false, false, true}) {
    auto size = pm.due(now);
    ASSERT_EQ(size, 1452u);
    std::uint64_t id = pm.next_probe_id();
    pm.probe_sent(*size);
    pm.report(id, acked, now);
  }
  EXPECT_EQ(pm.mtu(), 1452u);
}

TEST(PathMtu, SearchesAgainAfterTheReprobeTime) {
  Time now = 0;
  auto pm = started(1452, now);
  run(pm, 1400, now);
  ASSERT_EQ(pm.mtu(), 1389u);
  Time again = pm.wakeup();
  EXPECT_EQ(again, now + PathMtuDiscovery::kReprobe);
  EXPECT_FALSE(pm.due(again - 1));
  // The path grew meanwhile: the new search starts at the ceiling and finds it.
  now = again;
  auto s = run(pm, 9000, now);
  EXPECT_EQ(s.probes, std::vector<std::size_t>{1452});
  EXPECT_EQ(pm.mtu(), 1452u);
}

TEST(PathMtu, ProbeTimeoutsAfterGrowingFallBackToTheMinimum) {
  Time now = 0;
  auto pm = started(1452, now);
  run(pm, 9000, now);
  ASSERT_EQ(pm.mtu(), 1452u);
  pm.on_timeouts(PathMtuDiscovery::kBlackHolePtos - 1, now);
  EXPECT_EQ(pm.mtu(), 1452u);
  pm.on_timeouts(PathMtuDiscovery::kBlackHolePtos, now);
  EXPECT_EQ(pm.mtu(), PathMtuDiscovery::kMinMtu);
  EXPECT_EQ(pm.wakeup(), now + PathMtuDiscovery::kBlackHoleCooldown);
  EXPECT_FALSE(pm.due(now + PathMtuDiscovery::kBlackHoleCooldown - 1));
  // After the cool-down the search runs again over the path as it is now.
  now += PathMtuDiscovery::kBlackHoleCooldown;
  run(pm, 1300, now);
  EXPECT_GT(pm.mtu(), 1280u);
  EXPECT_LE(pm.mtu(), 1300u);
}

TEST(PathMtu, TimeoutsAtTheMinimumChangeNothing) {
  Time now = 0;
  auto pm = started(1452, now);
  ASSERT_TRUE(pm.due(now));
  pm.on_timeouts(10, now);
  EXPECT_EQ(pm.due(now), 1452u);  // the search goes on
}

TEST(PathMtu, ASizeThatCannotBeWrittenCountsAsTooLarge) {
  Time now = 0;
  auto pm = started(9000, now);
  ASSERT_EQ(pm.due(now), 9000u);
  pm.give_up(now);
  EXPECT_EQ(pm.due(now), 5100u);  // the search goes on below it, never back to it
  EXPECT_EQ(pm.mtu(), PathMtuDiscovery::kMinMtu);
}

TEST(SendBatches, AQuantumOverOneFullCallIsSentInWholeCalls) {
  struct Case {
    std::size_t quantum, segments, packet, sent;
  };
  const Case cases[] = {
      {66792, 44, 1452, 63888},   // 46 packets: the two past one call wait for the next quantum
      {63888, 44, 1452, 63888},   // exactly one call
      {30000, 44, 1452, 30000},   // less than one call: all of it
      {140000, 44, 1452, 127776}, // two whole calls
      {66792, 1, 1452, 66792},    // no segmentation offload: every packet is its own call anyway
      {1200, 54, 1200, 1200},     // one packet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_batch_quantum(c.quantum, c.segments, c.packet), c.sent)
        << c.quantum << " bytes in calls of " << c.segments << " x " << c.packet;
  }
}

}  // namespace
}  // namespace kavri::quic::detail
