#include "kavri/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace rt = kavri::runtime;

namespace {

TEST(Channel, UnboundedKeepsOrderAndClosesWhenSendersGo) {
  rt::Runtime r(2, 2);
  auto [tx, rx] = rt::unbounded_channel<int>();
  auto tx2 = tx;
  auto h = r.spawn([](rt::Receiver<int> rx) -> rt::Task<kavri::Result<std::vector<int>>> {
    std::vector<int> got;
    while (true) {
      auto v = co_await rx.recv();
      if (!v) {
        if (v.error().message != rt::kChannelClosed) co_return kavri::fail(v.error());
        break;
      }
      got.push_back(*v);
    }
    co_return got;
  }(std::move(rx)));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.try_send(i));
  ASSERT_TRUE(tx2.try_send(1000));
  { auto drop = std::move(tx); }
  { auto drop = std::move(tx2); }
  auto got = h.wait();
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1001u);
  for (int i = 0; i <= 1000; ++i) EXPECT_EQ((*got)[static_cast<std::size_t>(i)], i);
}

TEST(Channel, TryRecvNeverBlocks) {
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  EXPECT_FALSE(rx.try_recv());
  ASSERT_TRUE(tx.try_send("a"));
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_FALSE(rx.is_closed());
  { auto drop = std::move(tx); }
  EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, SendToDroppedReceiverFails) {
  auto [tx, rx] = rt::unbounded_channel<int>();
  { auto drop = std::move(rx); }
  auto s = tx.try_send(1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, rt::kReceiverDropped);
}

TEST(Channel, BoundedAppliesBackPressure) {
  rt::Runtime r(2, 2);
  auto [tx, rx] = rt::bounded_channel<int>(2);
  std::atomic<int> sent{0};
  auto producer = r.spawn([](std::atomic<int>& sent, rt::Sender<int> tx) -> rt::Task<kavri::Result<void>> {
    for (int i = 0; i < 5; ++i) {
      auto s = co_await tx.send(i);
      if (!s) co_return s;
      ++sent;
    }
    co_return kavri::Result<void>{};
  }(sent, std::move(tx)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), 2) << "the producer must wait while the channel is full";
  EXPECT_EQ(rx.try_recv().value(), 0);
  for (int i = 0; i < 200 && sent.load() < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sent.load(), 3);
  for (int want = 1; want < 5;) {
    if (auto v = rx.try_recv()) {
      EXPECT_EQ(*v, want);
      ++want;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_TRUE(producer.wait());
}

TEST(Channel, BoundedSenderWakesWhenReceiverDrops) {
  rt::Runtime r(2, 2);
  auto [tx, rx] = rt::bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  EXPECT_EQ(tx.try_send(1).error().message, "channel full");
  auto producer = r.spawn([](rt::Sender<int> tx) -> rt::Task<kavri::Result<void>> { co_return co_await tx.send(1); }(std::move(tx)));
  std::this_thread::sleep_for(20ms);
  { auto drop = std::move(rx); }
  auto v = producer.wait();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, rt::kReceiverDropped);
}

TEST(OneShot, DeliversOnce) {
  rt::Runtime r(2, 2);
  auto [tx, rx] = rt::oneshot<std::string>();
  auto h = r.spawn([](rt::OneShotReceiver<std::string> rx) -> rt::Task<kavri::Result<std::string>> { co_return co_await rx.recv(); }(std::move(rx)));
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(tx.send("done"));
  EXPECT_EQ(h.wait().value(), "done");
}

TEST(OneShot, DroppedSenderGivesClearError) {
  rt::Runtime r(2, 2);
  auto [tx, rx] = rt::oneshot<int>();
  auto h = r.spawn([](rt::OneShotReceiver<int> rx) -> rt::Task<kavri::Result<int>> { co_return co_await rx.recv(); }(std::move(rx)));
  std::this_thread::sleep_for(5ms);
  { auto drop = std::move(tx); }
  auto v = h.wait();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, rt::kSenderDropped);
}

TEST(OneShot, SenderSeesReceiverGone) {
  auto [tx, rx] = rt::oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto drop = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto s = tx.send(1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, rt::kReceiverDropped);
}

TEST(OneShot, TryRecvStates) {
  auto [tx, rx] = rt::oneshot<int>();
  EXPECT_FALSE(rx.try_recv().has_value());
  ASSERT_TRUE(tx.send(9));
  auto v = rx.try_recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->value(), 9);
  auto again = rx.try_recv();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again) << "a taken value is not delivered twice";
}

TEST(Watch, ReceiversSeeTheLatestValue) {
  rt::Runtime r(2, 2);
  auto [tx, rx] = rt::watch_channel<int>(0);
  auto h = r.spawn([](rt::WatchReceiver<int> rx) -> rt::Task<kavri::Result<int>> {
    while (true) {
      auto c = co_await rx.changed();
      if (!c) co_return kavri::fail(c.error());
      int v = rx.borrow_and_update();
      if (v == 3) co_return v;
    }
  }(rx));
  for (int i = 1; i <= 3; ++i) {
    std::this_thread::sleep_for(2ms);
    tx.send(i);
  }
  EXPECT_EQ(h.wait().value(), 3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 3);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ChangedFailsWhenSenderDrops) {
  rt::Runtime r(2, 2);
  auto [tx, rx] = rt::watch_channel<int>(0);
  auto h = r.spawn([](rt::WatchReceiver<int> rx) -> rt::Task<kavri::Result<void>> { co_return co_await rx.changed(); }(rx));
  std::this_thread::sleep_for(5ms);
  { auto drop = std::move(tx); }
  auto v = h.wait();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, rt::kChannelClosed);
}

}  // namespace
