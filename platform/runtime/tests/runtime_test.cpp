#include "kavri/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "kavri/runtime/channel.hpp"

using namespace std::chrono_literals;
namespace rt = kavri::runtime;

namespace {

// Sets a flag when destroyed: shows a task's frame was unwound.
struct Witness {
  std::atomic<bool>* flag;
  ~Witness() { flag->store(true); }
};

TEST(Runtime, SpawnedTaskResultIsAwaitedAndWaited) {
  rt::Runtime r(2, 2);
  auto h = r.spawn([]() -> rt::Task<int> { co_return 42; }());
  auto v = h.wait();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42);

  auto outer = r.spawn([](rt::JoinHandle<int> h) -> rt::Task<kavri::Result<int>> {
    auto inner = co_await h.join();
    co_return inner.value() + 1;
  }(h));
  EXPECT_EQ(outer.wait().value(), 43);
}

TEST(Runtime, TaskReturningResultIsNotWrappedTwice) {
  rt::Runtime r(2, 2);
  auto h = r.spawn([]() -> rt::Task<kavri::Result<int>> { co_return kavri::fail("read resume: {}", "short"); }());
  auto v = h.wait();
  static_assert(std::is_same_v<decltype(v), kavri::Result<int>>);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "read resume: short");
}

TEST(Runtime, ExceptionBecomesError) {
  rt::Runtime r(2, 2);
  auto h = r.spawn([]() -> rt::Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  auto v = h.wait();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "task failed: boom");
  EXPECT_TRUE(v.error().is(kavri::ErrorKind::kOther));  // a failure, not an abort
}

TEST(Runtime, AbortStopsTaskAtNextSuspensionPoint) {
  rt::Runtime r(2, 2);
  std::atomic<bool> unwound{false};
  std::atomic<bool> passed_sleep{false};
  auto body0 = [&]() -> rt::Task<void> {
    Witness w{&unwound};
    co_await rt::sleep(1h);
    passed_sleep = true;
  };
  auto h = r.spawn(body0());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(h.is_finished());
  h.abort();
  auto v = h.wait();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, rt::kTaskAborted);
  EXPECT_TRUE(v.error().is(kavri::ErrorKind::kAborted));
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(passed_sleep);
}

TEST(Runtime, AbortWhileBlockedOnChannelReceive) {
  rt::Runtime r(2, 2);
  auto [tx, rx] = rt::unbounded_channel<int>();
  auto h = r.spawn([](rt::Receiver<int> rx) -> rt::Task<kavri::Result<int>> { co_return co_await rx.recv(); }(std::move(rx)));
  std::this_thread::sleep_for(20ms);
  h.abort();
  auto v = h.wait();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, rt::kTaskAborted);
  EXPECT_TRUE(v.error().is(kavri::ErrorKind::kAborted));
  // The receiver went with the task: senders see it.
  EXPECT_TRUE(tx.is_closed());
}

TEST(Runtime, AbortBeforeTheTaskFirstRuns) {
  rt::Runtime r(1, 1);
  std::atomic<bool> ran_past{false};
  auto body1 = [&]() -> rt::Task<void> {
    co_await rt::sleep(10ms);
    ran_past = true;
  };
  auto h = r.spawn(body1());
  h.abort();
  auto v = h.wait();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, rt::kTaskAborted);
  EXPECT_TRUE(v.error().is(kavri::ErrorKind::kAborted));
  EXPECT_FALSE(ran_past);
}

TEST(Runtime, DroppingTheRuntimeCancelsEveryTask) {
  std::atomic<bool> a{false}, b{false};
  rt::JoinHandle<void> ha, hb;
  {
    auto body2 = [&]() -> rt::Task<void> {
      Witness w{&a};
      co_await rt::sleep(1h);
    };
    rt::Runtime r(2, 2);
    ha = r.spawn(body2());
    auto [tx, rx] = rt::unbounded_channel<int>();
    hb = r.spawn([](std::atomic<bool>* flag, rt::Receiver<int> rx) -> rt::Task<void> {
      Witness w{flag};
      (void)co_await rx.recv();
    }(&b, std::move(rx)));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r.live_tasks(), 2u);
  }
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  ASSERT_TRUE(ha.is_finished());
  EXPECT_EQ(ha.try_result()->error().message, rt::kTaskAborted);
  EXPECT_TRUE(ha.try_result()->error().is(kavri::ErrorKind::kAborted));
}

TEST(Runtime, WithDeadlineFiresAndCancelsTheInnerWork) {
  rt::Runtime r(2, 2);
  std::atomic<bool> inner_unwound{false};
  std::atomic<bool> inner_finished{false};
  auto body3 = [&]() -> rt::Task<kavri::Result<int>> {
    auto inner = [&]() -> rt::Task<kavri::Result<int>> {
      Witness w{&inner_unwound};
      co_await rt::sleep(1h);
      inner_finished = true;
      co_return 1;
    };
    co_return co_await rt::with_deadline(50ms, inner());
  };
  auto h = r.spawn(body3());
  auto start = std::chrono::steady_clock::now();
  auto v = h.wait();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "timed out after 50 ms");
  EXPECT_EQ(v.error().kind, kavri::ErrorKind::kTimedOut);
  EXPECT_TRUE(inner_unwound);
  EXPECT_FALSE(inner_finished);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Runtime, WithDeadlinePassesAnEarlyResultThrough) {
  rt::Runtime r(2, 2);
  auto h = r.spawn([]() -> rt::Task<kavri::Result<int>> {
    co_return co_await rt::with_deadline(10s, []() -> rt::Task<kavri::Result<int>> { co_return 7; }());
  }());
  EXPECT_EQ(h.wait().value(), 7);
}

TEST(Runtime, BlockingPoolDoesNotStarveAsyncThreads) {
  rt::Runtime r(1, 4);
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  std::vector<rt::JoinHandle<int>> blockers;
  auto body4 = [&]() -> rt::Task<int> {
    co_return co_await rt::spawn_blocking([&] {
      ++started;
      while (!release) std::this_thread::sleep_for(1ms);
      return 5;
    });
  };
  for (int i = 0; i < 4; ++i) blockers.push_back(r.spawn(body4()));
  while (started < 4) std::this_thread::sleep_for(1ms);
  // Every blocking thread is busy; the single scheduler thread must still run timers.
  auto ticker = r.spawn([]() -> rt::Task<int> {
    int ticks = 0;
    for (int i = 0; i < 5; ++i) {
      co_await rt::sleep(2ms);
      ++ticks;
    }
    co_return ticks;
  }());
  EXPECT_EQ(ticker.wait().value(), 5);
  release = true;
  for (auto& b : blockers) EXPECT_EQ(b.wait().value(), 5);
}

TEST(Runtime, SpawnBlockingPropagatesExceptions) {
  rt::Runtime r(2, 2);
  auto h = r.spawn([]() -> rt::Task<int> {
    co_return co_await rt::spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  }());
  auto v = h.wait();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "task failed: disk gone");
  EXPECT_TRUE(v.error().is(kavri::ErrorKind::kOther));
}

// An abort while a blocking step runs lets the step finish and drops its result; the
// process and the pool carry on.
TEST(Runtime, AbortDuringBlockingStepLetsTheStepFinish) {
  rt::Runtime r(2, 2);
  std::atomic<int> finished{0};
  auto body = [&]() -> rt::Task<int> {
    co_return co_await rt::spawn_blocking([&] {
      std::this_thread::sleep_for(200us);
      ++finished;
      return 1;
    });
  };
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    auto h = r.spawn(body());
    if (i % 2) std::this_thread::sleep_for(50us);
    h.abort();
    auto v = h.wait();
    if (!v) {
      EXPECT_EQ(v.error().message, "task aborted");
      EXPECT_TRUE(v.error().is(kavri::ErrorKind::kAborted));
    }
  }
  while (finished.load() < kRounds) std::this_thread::sleep_for(1ms);
  auto after = r.spawn(body());
  EXPECT_EQ(after.wait().value(), 1);
}

TEST(Runtime, IntervalTicksRepeatedly) {
  rt::Runtime r(2, 2);
  auto h = r.spawn([]() -> rt::Task<int> {
    rt::Interval iv(co_await boost::asio::this_coro::executor, 3ms);
    int n = 0;
    while (n < 4) {
      co_await iv.tick();
      ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(h.wait().value(), 4);
}

TEST(ResultHelpers, ContextPrefixesTheStep) {
  kavri::Result<int> r = kavri::fail("connection reset");
  auto c = kavri::with_context(std::move(r), "send hello");
  EXPECT_EQ(c.error().message, "send hello: connection reset");
  auto ok = kavri::with_context(kavri::Result<int>(3), "x");
  EXPECT_EQ(ok.value(), 3);
  auto twice = [](bool bad) -> kavri::Result<int> {
    auto inner = [&]() -> kavri::Result<int> {
      if (bad) return kavri::fail("short read");
      return 1;
    };
    int v = KAVRI_TRY(inner());
    return v + 1;
  };
  EXPECT_EQ(twice(false).value(), 2);
  EXPECT_EQ(twice(true).error().message, "short read");
}

}  // namespace

namespace {

TEST(Runtime, MoveOnlyResultGoesToTheFirstReader) {
  rt::Runtime r(2, 2);
  auto h = r.spawn([]() -> rt::Task<kavri::Result<std::unique_ptr<int>>> { co_return std::make_unique<int>(5); }());
  auto first = h.wait();
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, 5);
  auto again = h.try_result();
  ASSERT_TRUE(again.has_value());
  ASSERT_FALSE(*again);
  EXPECT_EQ(again->error().message, "task result already taken");
}

}  // namespace

namespace {

// Work that takes a while without suspending.
void busy(int rounds) {
  std::atomic<int> n{0};
  for (int k = 0; k < rounds; ++k) n.fetch_add(1, std::memory_order_relaxed);
}

// Tasks spawned on one strand take turns: however the scheduler threads pick them up, the
// two never run at once, and aborting one leaves the other running to its end.
TEST(Runtime, TasksOnOneStrandTakeTurnsAndAbortApart) {
  rt::Runtime r(4, 1);
  auto strand = boost::asio::make_strand(r.context());
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto body = [&](int steps) -> rt::Task<int> {
    for (int i = 0; i < steps; ++i) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      busy(2000);
      inside.fetch_sub(1);
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    co_return steps;
  };
  auto a = rt::spawn_on(strand, body(3000));
  auto b = rt::spawn_on(strand, body(3000));
  auto parked = rt::spawn_on(strand, []() -> rt::Task<void> { co_await rt::sleep(1h); }());
  parked.abort();
  EXPECT_EQ(a.wait().value(), 3000);
  EXPECT_EQ(b.wait().value(), 3000);
  EXPECT_FALSE(overlapped);
  auto p = parked.wait();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(kavri::ErrorKind::kAborted));
}

// A waiter woken with notify_all_after_this_locked from a runtime thread resumes only once
// the notifying step has returned; woken from another thread it resumes as with
// notify_all_locked.
TEST(Runtime, WaiterWokenAfterThisRunsOnceTheNotifierSteps) {
  rt::Runtime r(4, 1);
  std::mutex m;
  rt::Waiters w(m);
  bool ready = false;
  std::atomic<bool> notifier_stepped{false};
  std::atomic<bool> seen_before_step{false};
  auto waiter = [&]() -> rt::Task<void> {
    co_await w.async_wait([&] { return ready; }, boost::asio::use_awaitable);
    if (!notifier_stepped) seen_before_step = true;
  };
  auto h = r.spawn(waiter());
  // Notifies once the waiter is parked (checked under the mutex), then does more work in the
  // same step before it suspends.
  auto notifier = [&]() -> rt::Task<void> {
    for (;;) {
      {
        std::lock_guard lk(m);
        if (!w.empty_locked()) {
          ready = true;
          w.notify_all_after_this_locked();
          break;
        }
      }
      co_await rt::sleep(1ms);
    }
    busy(200000);
    notifier_stepped = true;
  };
  ASSERT_TRUE(r.spawn(notifier()).wait());
  ASSERT_TRUE(h.wait());
  EXPECT_FALSE(seen_before_step);

  ready = false;
  auto again = r.spawn(waiter());
  for (;;) {
    std::lock_guard lk(m);
    if (!w.empty_locked()) {
      ready = true;
      w.notify_all_after_this_locked();  // from this (non-runtime) thread
      break;
    }
  }
  EXPECT_TRUE(again.wait());
}

}  // namespace

namespace {

// Waits for the child `pid`, killing it once the guard passes: -1 then, else its status.
int wait_child(pid_t pid, std::chrono::seconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

// A step that never returns, on the blocking pool and on a scheduler thread, does not hold up
// the runtime's end: the runtime leaves those threads behind and says so. In a child process,
// which would hang instead of ending before.
TEST(Runtime, DroppingTheRuntimeLeavesAStuckStepBehind) {
  int never[2];
  ASSERT_EQ(::pipe(never), 0);  // nobody ever writes: a read of it blocks for good
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(never[1]);
    {
      rt::Runtime r(2, 2);
      std::promise<void> in_pool, in_task;
      auto pool = r.spawn([](int fd, std::promise<void>* p) -> rt::Task<void> {
        (void)co_await rt::spawn_blocking([fd, p] {
          p->set_value();
          char c;
          return ::read(fd, &c, 1);
        });
      }(never[0], &in_pool));
      auto task = r.spawn([](int fd, std::promise<void>* p) -> rt::Task<void> {
        p->set_value();
        char c;
        (void)::read(fd, &c, 1);  // blocks a scheduler thread itself
        co_return;
      }(never[0], &in_task));
      in_pool.get_future().wait();
      in_task.get_future().wait();
    }
    ::_exit(rt::threads_left_behind() ? 0 : 1);
  }
  const int status = wait_child(pid, 90s);
  ::close(never[0]);
  ::close(never[1]);
  ASSERT_NE(status, -1) << "dropping the runtime waited for the stuck steps";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the runtime did not report the threads it left behind";
}

// A runtime raises the soft open-file limit to the hard one: a folder's catalog holds every
// file open, and under a desktop session's 1,024 a folder of a thousand files could not be sent.
// In a child process, whose soft limit is lowered first.
TEST(Runtime, RaisesTheSoftOpenFileLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves no room";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit low = before;
    low.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
    {
      rt::Runtime r(1, 1);
      rlimit now{};
      if (::getrlimit(RLIMIT_NOFILE, &now) != 0) ::_exit(3);
      const rlim_t want = before.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : before.rlim_max;
      if (now.rlim_cur != want) ::_exit(1);
    }
    ::_exit(0);
  }
  const int status = wait_child(pid, 60s);
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the soft limit was not raised (1) or could not be read (3) or lowered (2)";
}
