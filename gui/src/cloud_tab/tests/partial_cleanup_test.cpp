// The clean-up after a cancelled download: attempts until everything is gone, at most ten,
// 200 ms apart on a clock the test holds, and a real staging folder removed with its sibling
// while what a link inside points to stays.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <mutex>
#include <vector>

#include <kavri/test/temp_dir.hpp>

#include "cloud_tab/download_names.hpp"
#include "cloud_tab/partial_cleanup.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;

// Time moves only by the sleeps asked for; each is recorded.
class StepClock final : public runtime::TaskClock {
 public:
  TimePoint now() const override {
    std::lock_guard lk(m_);
    return t_;
  }
  runtime::Task<void> sleep_until(TimePoint t) override {
    std::lock_guard lk(m_);
    sleeps_.push_back(t - t_);
    t_ = t;
    co_return;
  }
  std::vector<runtime::Duration> sleeps() const {
    std::lock_guard lk(m_);
    return sleeps_;
  }

 private:
  mutable std::mutex m_;
  TimePoint t_{};
  std::vector<runtime::Duration> sleeps_;
};

TEST(PartialCleanup, StopsWhenGoneOrAfterTenAttempts) {
  struct Case {
    int fails;  // attempts that find something left
    int attempts;
  };
  for (const Case c : {Case{0, 1}, Case{3, 4}, Case{9, 10}, Case{10, 10}, Case{50, 10}}) {
    runtime::Runtime rt{2, 2};
    auto clock = std::make_shared<StepClock>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto attempt = [calls, fails = c.fails] { return calls->fetch_add(1) >= fails; };
    auto made = rt.spawn(retry_cleanup(attempt, clock)).wait();
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, c.attempts) << c.fails;
    EXPECT_EQ(calls->load(), c.attempts) << c.fails;
    const auto sleeps = clock->sleeps();
    EXPECT_EQ(sleeps.size(), static_cast<std::size_t>(c.attempts - 1)) << c.fails;
    for (auto d : sleeps) EXPECT_EQ(d, kCleanupPause);
  }
}

TEST(PartialCleanup, FailedCheckEndsTheTask) {
  runtime::Runtime rt{2, 2};
  auto clock = std::make_shared<StepClock>();
  auto attempt = []() -> bool { throw std::runtime_error("cannot read"); };
  auto made = rt.spawn(retry_cleanup(attempt, clock)).wait();
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, 1);
}

TEST(PartialCleanup, RemovesStagingAndSiblingNotLinkTargets) {
  kavri::test::TempDir dir;
  const fs::path outside = dir.path / "keep";
  fs::create_directory(outside);
  std::ofstream(outside / "precious") << "x";

  // A folder download cancelled midway: the staging folder with a file and a link, the
  // sibling a file; the finished target's name is never touched.
  const fs::path staging = download_staging_path(dir.path / "photos", 3);
  fs::create_directories(staging / "sub");
  std::ofstream(staging / "sub" / "a.jpg") << "jpg";
  fs::create_directory_symlink(outside, staging / "sub" / "link");
  std::ofstream(partial_sibling(staging)) << "part";
  std::ofstream(dir.path / "photos") << "other";

  runtime::Runtime rt{2, 2};
  auto clock = std::make_shared<StepClock>();
  auto done = rt.spawn(partial_cleanup_task(staging, clock)).wait();
  ASSERT_TRUE(done);
  EXPECT_FALSE(local_path_taken(staging));
  EXPECT_FALSE(local_path_taken(partial_sibling(staging)));
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(fs::exists(dir.path / "photos"));
  EXPECT_TRUE(clock->sleeps().empty());  // gone at the first attempt

  // A link at the staging path itself goes as a link.
  fs::create_directory_symlink(outside, staging);
  auto again = rt.spawn(partial_cleanup_task(staging, clock)).wait();
  ASSERT_TRUE(again);
  EXPECT_FALSE(local_path_taken(staging));
  EXPECT_TRUE(fs::exists(outside / "precious"));
}

TEST(PartialCleanup, SpawnedCleanupRunsOnItsOwn) {
  kavri::test::TempDir dir;
  const fs::path staging = dir.path / ".f.kavri-9.partial";
  std::ofstream(staging) << "x";
  runtime::Runtime rt{2, 2};
  spawn_partial_cleanup(rt.executor(), staging);
  // Hang guard only: the verdict is that the file goes, not when.
  for (int i = 0; i < 30000 && local_path_taken(staging); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(local_path_taken(staging));
}

}  // namespace
}  // namespace kavri::gui
