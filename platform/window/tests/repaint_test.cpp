#include "kavri/window/repaint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kavri::window;
using namespace std::chrono_literals;

TEST(Repaint, IdleQueueSleepsUntilInput) {
  RepaintQueue q;
  auto now = Clock::now();
  EXPECT_FALSE(q.sleep_for(now).has_value());
  EXPECT_FALSE(q.take_due(now));
}

TEST(Repaint, NearestDeadlineWinsAndAFrameClearsAll) {
  RepaintQueue q;
  auto h = q.handle();
  h.request_repaint_after(10s);
  h.request_repaint_after(150ms);
  h.request_repaint_after(5s);
  auto now = Clock::now();
  auto s = q.sleep_for(now);
  ASSERT_TRUE(s.has_value());
  EXPECT_LE(*s, 150ms);
  EXPECT_GT(*s, 100ms);
  EXPECT_FALSE(q.take_due(now));
  EXPECT_TRUE(q.take_due(now + 151ms));
  EXPECT_FALSE(q.sleep_for(now).has_value());  // the later deadlines were satisfied by that frame
}

TEST(Repaint, ImmediateRequestFromAnotherThreadWakesTheLoop) {
  std::atomic<int> wakes{0};
  RepaintQueue q([&] { ++wakes; });
  auto h = q.handle();
  std::thread([h] { h.request_repaint(); h.request_repaint(); }).join();
  EXPECT_EQ(wakes.load(), 1);  // a second request while one is pending needs no wake
  EXPECT_EQ(q.sleep_for(Clock::now()), Clock::duration::zero());
  EXPECT_TRUE(q.take_due(Clock::now()));
  // Requests from the loop's own thread never wake it: it re-reads the queue after the frame.
  h.request_repaint();
  EXPECT_EQ(wakes.load(), 1);
}

TEST(Repaint, RequestsAfterCloseAndFromEmptyHandlesDoNothing) {
  std::atomic<int> wakes{0};
  RepaintHandle h;
  {
    RepaintQueue q([&] { ++wakes; });
    h = q.handle();
    q.close();
    std::thread([h] { h.request_repaint(); h.request_repaint_after(1ms); }).join();
    EXPECT_FALSE(q.take_due(Clock::now() + 1s));
  }
  std::thread([h] { h.request_repaint(); }).join();  // outlives the queue
  RepaintHandle().request_repaint();
  EXPECT_EQ(wakes.load(), 0);
}
