// Off-thread jobs: the GUI thread never waits for them, their results come back only at a
// drain and on the draining thread, and the jobs of one lane never let an older result win.
#include "offthread/off_thread.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavri::gui {
namespace {

using namespace std::chrono_literals;

// Waits for a condition the code under test makes true; the limit only guards a hang.
template <class F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class OffThreadTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{2, 2};
  window::RepaintQueue repaints_;
  OffThread work_{rt_.executor(), repaints_.handle()};
};

TEST_F(OffThreadTest, AResultComesBackOnlyAtADrainOnTheDrainingThread) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  std::optional<std::string> got;
  std::thread::id ran_on;
  work_.run(
      [released, &entered] {
        entered.set_value();
        released.wait();  // the step the test controls
        return std::string("done");
      },
      [&](std::string s) {
        got = std::move(s);
        ran_on = std::this_thread::get_id();
      });
  entered.get_future().wait();
  // The job is held: the GUI thread goes on, nothing comes back.
  EXPECT_EQ(work_.drain(), 0u);
  EXPECT_EQ(work_.in_flight(), 1u);
  EXPECT_FALSE(got);
  (void)repaints_.take_due(window::Clock::now());

  release.set_value();
  ASSERT_TRUE(eventually([&] { return work_.in_flight() == 0; }));
  EXPECT_FALSE(got) << "a result is handed over at a drain, never from the pool";
  EXPECT_TRUE(repaints_.take_due(window::Clock::now())) << "a finished job asks for a frame";
  EXPECT_EQ(work_.drain(), 1u);
  EXPECT_EQ(got, std::optional<std::string>("done"));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(OffThreadTest, AFailingJobLeavesNothingBehind) {
  bool called = false;
  work_.run([]() -> int { throw std::runtime_error("disk gone"); }, [&](int) { called = true; });
  int plain = 0;
  work_.run([] { return 7; }, [&](int v) { plain = v; });
  ASSERT_TRUE(eventually([&] { return work_.in_flight() == 0; }));
  EXPECT_EQ(work_.drain(), 1u);
  EXPECT_FALSE(called);
  EXPECT_EQ(plain, 7);
}

// Writes of one file queued behind other work: only the newest runs, whichever the pool
// starts first; a write that started before the next was submitted is not skipped.
TEST(OffThreadLane, OnlyTheNewestQueuedWriteRuns) {
  runtime::Runtime rt(1, 1);  // one blocking thread: the queue's order is the test's
  window::RepaintQueue repaints;
  OffThread work(rt.executor(), repaints.handle());
  auto lane = std::make_shared<WorkLane>();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> busy;
  work.run([&busy, released] {
    busy.set_value();
    released.wait();
  });
  busy.get_future().wait();
  std::vector<std::string> written;
  std::vector<std::optional<std::string>> outcomes(3);
  for (int i = 0; i < 2; ++i) {
    const std::string text = i == 0 ? "old" : "new";
    work.run_in_lane(
        lane, [&written, text] {
          written.push_back(text);
          return text;
        },
        [&outcomes, i](std::optional<std::string> r) { outcomes[static_cast<std::size_t>(i)] = std::move(r); });
  }
  release.set_value();
  ASSERT_TRUE(eventually([&] { return work.in_flight() == 0; }));
  work.drain();
  EXPECT_EQ(written, std::vector<std::string>{"new"});
  EXPECT_EQ(outcomes[0], std::nullopt);
  EXPECT_EQ(outcomes[1], std::optional<std::string>("new"));

  // Nothing newer queued: the write runs.
  work.run_in_lane(lane, [&written] {
    written.push_back("third");
    return std::string("third");
  }, [&outcomes](std::optional<std::string> r) { outcomes[2] = std::move(r); });
  ASSERT_TRUE(eventually([&] { return work.in_flight() == 0; }));
  work.drain();
  EXPECT_EQ(outcomes[2], std::optional<std::string>("third"));
}

// Changes of one file made from what each reads of it: every job runs, one at a time, in the
// order submitted, each answering with its own result; a job held keeps the later ones waiting.
TEST(OffThreadOrderedLane, EveryJobRunsOnceInTheOrderSubmitted) {
  runtime::Runtime rt(1, 4);
  window::RepaintQueue repaints;
  OffThread work(rt.executor(), repaints.handle());
  auto lane = std::make_shared<OrderedLane>();
  std::promise<void> release, entered;
  auto released = release.get_future().share();
  std::mutex m;
  std::vector<int> ran;
  std::vector<int> answers(5, -1);
  for (int i = 0; i < 5; ++i) {
    work.run_in_order(
        lane,
        [&, i] {
          if (i == 0) {
            entered.set_value();
            released.wait();  // the step the test controls
          }
          std::lock_guard lk(m);
          ran.push_back(i);
          return i * 10;
        },
        [&answers, i](int r) { answers[static_cast<std::size_t>(i)] = r; });
  }
  entered.get_future().wait();
  work.drain();
  {
    std::lock_guard lk(m);
    EXPECT_TRUE(ran.empty()) << "the later jobs wait for the held one";
  }
  release.set_value();
  ASSERT_TRUE(eventually([&] { return work.in_flight() == 0; }));
  work.drain();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(answers, (std::vector<int>{0, 10, 20, 30, 40}));
}

// The exit runs, on its own thread, what the pool has not run yet: after the job under way, in
// order, each once.
TEST(OffThreadOrderedLane, TheExitRunsTheJobsNotRunYetAfterTheOneUnderWay) {
  runtime::Runtime rt(1, 2);
  window::RepaintQueue repaints;
  OffThread work(rt.executor(), repaints.handle());
  auto lane = std::make_shared<OrderedLane>();
  std::promise<void> release, entered;
  auto released = release.get_future().share();
  std::mutex m;
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i) {
    work.run_in_order(
        lane,
        [&, i] {
          if (i == 0) {
            entered.set_value();
            released.wait();
          }
          std::lock_guard lk(m);
          ran.push_back(i);
          return i;
        },
        [](int) {});
  }
  entered.get_future().wait();
  std::thread disk([&] { release.set_value(); });
  OffThread::finish_in_order_here(*lane);  // waits for the held job, then runs what is left
  disk.join();
  {
    std::lock_guard lk(m);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2})) << "every job has run once, in order, when the exit's call returns";
  }
  ASSERT_TRUE(eventually([&] { return work.in_flight() == 0; }));
  std::lock_guard lk(m);
  EXPECT_EQ(ran.size(), 3u) << "the pool's jobs find theirs done";
}

// A job that throws is logged and leaves no completion; the jobs after it still run.
TEST(OffThreadOrderedLane, AFailingJobDoesNotStopTheLane) {
  runtime::Runtime rt(1, 2);
  window::RepaintQueue repaints;
  OffThread work(rt.executor(), repaints.handle());
  auto lane = std::make_shared<OrderedLane>();
  std::vector<int> answers;
  work.run_in_order(lane, []() -> int { throw std::runtime_error("disk gone"); }, [&](int r) { answers.push_back(r); });
  work.run_in_order(lane, [] { return 2; }, [&](int r) { answers.push_back(r); });
  ASSERT_TRUE(eventually([&] { return work.in_flight() == 0; }));
  work.drain();
  EXPECT_EQ(answers, std::vector<int>{2});
}

}  // namespace
}  // namespace kavri::gui
