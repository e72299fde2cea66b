// Peer speed-test receiver against a sender over a pinned loopback QUIC connection: the
// stream count rule (0 gives 1, at most 16), every byte of the accepted streams counted, a
// rate stored and the running flag cleared; a stop request stores no rate.
#include "kavri/agent/speed_test_recv.hpp"

#include <gtest/gtest.h>

#include "quic_pair.hpp"
#include "send_peer_script.hpp"
#include "task_step_clock.hpp"

using namespace kavri;
using namespace kavri::agent;
using namespace std::chrono_literals;
using runtime::Task;

namespace {

// Opens `n` streams and writes `share` bytes on each (finished unless `hold`).
Task<Result<void>> open_streams(transport::PeerConnPtr conn, std::size_t n, std::uint64_t share, bool hold) {
  std::vector<transport::SendHalfPtr> kept;
  for (std::size_t k = 0; k < n; ++k) {
    auto s = co_await conn->open_bi();
    if (!s) co_return fail(s.error());
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(share), 0x5A);
    std::size_t off = 0;
    while (off < buf.size()) {
      auto w = co_await s->send->write(std::span<const std::uint8_t>(buf).subspan(off));
      if (!w) co_return fail(w.error());
      off += *w;
    }
    if (hold) {
      kept.push_back(std::move(s->send));
    } else {
      (void)co_await s->send->finish();
    }
  }
  if (hold) co_await runtime::sleep(3s);
  co_return Result<void>{};
}

TEST(ReceiveSpeedTest, StreamCountAndBytes) {
  struct Case {
    std::uint64_t asked;
    std::size_t opened;
    std::size_t drained;
  };
  const Case cases[] = {{0, 2, 1}, {40, 20, 16}, {3, 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    runtime::Runtime rt(4, 4);
    auto pair = test::make_quic_pair(rt);
    ASSERT_TRUE(pair) << pair.error().message;
    auto progress = make_progress();
    progress->speedtest_stop = true;  // a stop left from an earlier test is cleared
    constexpr std::uint64_t kShare = 300000;
    auto recv = rt.spawn(receive_speed_test(static_cast<std::int64_t>(kShare * c.drained), c.asked, pair->receiver, progress));
    auto send = rt.spawn(open_streams(pair->sender, c.opened, kShare, false));
    ASSERT_TRUE(recv.wait());
    EXPECT_TRUE(send.wait());
    EXPECT_EQ(progress->done_bytes.load(), kShare * c.drained);
    EXPECT_EQ(progress->acked_bytes.load(), kShare * c.drained);
    EXPECT_EQ(progress->total_bytes.load(), kShare * c.drained);
    EXPECT_GT(progress->speedtest_rate.load(), 0);
    EXPECT_FALSE(progress->speedtest_running.load());
  }
}

TEST(ReceiveSpeedTest, StopRequestStoresNoRate) {
  runtime::Runtime rt(4, 4);
  auto pair = test::make_quic_pair(rt);
  ASSERT_TRUE(pair) << pair.error().message;
  auto progress = make_progress();
  progress->speedtest_rate = 77;
  auto recv = rt.spawn(receive_speed_test(1 << 20, 1, pair->receiver, progress));
  // One stream that delivers a little and then stays open.
  auto send = rt.spawn(open_streams(pair->sender, 1, 1000, true));
  for (int i = 0; i < 500 && progress->done_bytes.load() < 1000; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(progress->speedtest_running.load());
  progress->speedtest_stop = true;
  ASSERT_TRUE(recv.wait());  // the drain notices within its 300 ms read deadline
  EXPECT_EQ(progress->done_bytes.load(), 1000u);
  EXPECT_EQ(progress->speedtest_rate.load(), 77);
  EXPECT_FALSE(progress->speedtest_running.load());
  (void)send.wait();
}

// The wait for each test stream runs on the session's clock: with one of the two streams
// asked for opened (and finished), the test ends with what that one carried once the clock
// has passed the second stream's 10 s, and not before. The first stream's wait ends when it
// comes: the test counts both waits before it steps.
TEST(ReceiveSpeedTest, AStreamThatNeverComesIsGivenUpOnTheSessionClock) {
  runtime::Runtime rt(4, 4);
  auto pair = test::make_quic_pair(rt);
  ASSERT_TRUE(pair) << pair.error().message;
  auto progress = make_progress();
  auto clock = std::make_shared<test::TaskStepClock>();
  const auto end = clock->now() + 10s;
  constexpr std::uint64_t kShare = 300000;
  auto recv = rt.spawn(receive_speed_test(2 * kShare, 2, pair->receiver, progress, clock));
  auto send = rt.spawn(open_streams(pair->sender, 1, kShare, false));
  ASSERT_TRUE(send.wait());
  ASSERT_TRUE(clock->await_started(end, 2));
  ASSERT_TRUE(clock->step_over(recv, end));
  ASSERT_TRUE(recv.wait());
  EXPECT_EQ(progress->done_bytes.load(), kShare);
  EXPECT_GT(progress->speedtest_rate.load(), 0);
  EXPECT_FALSE(progress->speedtest_running.load());
}

}  // namespace
