// What the Drive client's tests share: a runtime, the Drive and OAuth double, options that
// point every base at it, and a clock whose sleeps return at once and are recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "kavri/runtime/runtime.hpp"
#include "kavri/runtime/task_clock.hpp"
#include "kavri/s3/gdrive_client.hpp"
#include "kavri/test/gdrive_double.hpp"
#include "kavri/test/scoped_env.hpp"

namespace kavri::s3::gdrive::testing {

using namespace std::chrono_literals;

// Time moves only when a task sleeps on it (to the end of the sleep) or the test moves it.
class JumpClock : public runtime::TaskClock {
 public:
  TimePoint now() const override {
    std::lock_guard lk(m_);
    return now_;
  }
  Task<void> sleep_until(TimePoint t) override {
    {
      std::lock_guard lk(m_);
      sleeps_.push_back(t - now_);
      if (t > now_) now_ = t;
    }
    co_return;
  }
  void advance(Duration d) {
    std::lock_guard lk(m_);
    now_ += d;
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lk(m_);
    return sleeps_;
  }

 private:
  mutable std::mutex m_;
  TimePoint now_ = runtime::Clock::time_point(std::chrono::hours(1000));
  std::vector<Duration> sleeps_;
};

class DriveTest : public ::testing::Test {
 protected:
  DriveTest() {
    opts_ = std::make_shared<DriveOptions>();
    opts_->endpoints.api_base = drive_.api_base();
    opts_->endpoints.upload_base = drive_.upload_base();
    opts_->endpoints.token_url = drive_.token_url();
    opts_->endpoints.auth_url = drive_.auth_url();
    opts_->clock = clock_;
    // Each wait the whole back-off, so the recorded waits are the budget's own.
    opts_->jitter = [] { return 1.0; };
    opts_->open_browser = [](std::string_view) -> Result<void> { return fail("no browser in tests"); };
    opts_->show_url = [](std::string_view) {};
  }

  DriveSession session() {
    auto s = open_drive_session(drive_.issue_refresh_token(), opts_);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return *s;
  }

  // The requests of the Drive API, the token endpoint's left out.
  std::vector<kavri::testing::SeenDriveRequest> api_requests() const {
    std::vector<kavri::testing::SeenDriveRequest> out;
    for (auto& r : drive_.requests())
      if (r.target != "/token") out.push_back(r);
    return out;
  }

  template <class T>
  auto run(Task<T> t) {
    return rt_.spawn(std::move(t)).wait();
  }

  kavri::test::ScopedEnv id_{"KAVRI_GDRIVE_CLIENT_ID", "test-client.apps"};
  kavri::test::ScopedEnv secret_{"KAVRI_GDRIVE_CLIENT_SECRET", "test-secret"};
  runtime::Runtime rt_{4, 4};
  kavri::testing::DriveDouble drive_;
  std::shared_ptr<JumpClock> clock_ = std::make_shared<JumpClock>();
  std::shared_ptr<DriveOptions> opts_;
};

inline kavri::testing::DriveFault status_fault(std::string match, int status) {
  kavri::testing::DriveFault f;
  f.match = std::move(match);
  f.kind = kavri::testing::DriveFault::Kind::kStatus;
  f.status = status;
  return f;
}

inline kavri::testing::DriveFault fault(std::string match, kavri::testing::DriveFault::Kind kind,
                                        std::uint64_t bytes = 0) {
  kavri::testing::DriveFault f;
  f.match = std::move(match);
  f.kind = kind;
  f.bytes = bytes;
  return f;
}

}  // namespace kavri::s3::gdrive::testing
