// A task clock for tests of code that waits (retries, deadlines): time moves only when the
// test moves it, and the test sees each sleep begin and the instant it ends, so no verdict
// depends on the machine's speed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "kavri/runtime/task_clock.hpp"
#include "kavri/runtime/waiters.hpp"

namespace kavri::test {

// Time moves only when the test moves it; the test sees each sleep begin and its end instant.
class StepClock final : public runtime::TaskClock {
 public:
  TimePoint now() const override {
    std::lock_guard lk(m_);
    return now_;
  }
  runtime::Task<void> sleep_until(TimePoint t) override {
    {
      std::lock_guard lk(m_);
      sleeps_.push_back(t);
      seen_.notify_all();
    }
    while (now() < t) co_await w_.async_wait([this, t] { return now_ >= t; }, boost::asio::use_awaitable);
  }
  void set(TimePoint t) {
    std::lock_guard lk(m_);
    now_ = std::max(now_, t);
    w_.notify_all_locked();
  }
  // Waits (in real time, as a guard only) until `n` sleeps have begun; the n-th one's end.
  std::optional<TimePoint> await_sleep(std::size_t n) {
    std::unique_lock lk(m_);
    if (!seen_.wait_for(lk, std::chrono::seconds(60), [&] { return sleeps_.size() >= n; })) return std::nullopt;
    return sleeps_[n - 1];
  }
  std::size_t sleeps() const {
    std::lock_guard lk(m_);
    return sleeps_.size();
  }
  const TimePoint start{std::chrono::hours(1)};

 private:
  mutable std::mutex m_;
  runtime::Waiters w_{m_};
  std::condition_variable seen_;
  std::vector<TimePoint> sleeps_;
  TimePoint now_{start};
};

}  // namespace kavri::test
