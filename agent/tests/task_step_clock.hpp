// A task clock whose time moves only when the test sets it. It keeps the instants its
// sleepers wait for, so a test sees that a wait runs on this clock, and until when, before it
// moves time past it: a wait that read the machine's clock instead never shows up here.
// step_clock.hpp gives the same clock as a session clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include <kavri/runtime/task_clock.hpp>
#include <kavri/runtime/waiters.hpp>

namespace kavri::test {

template <class Base>
class BasicStepClock final : public Base {
 public:
  using TimePoint = typename Base::TimePoint;

  TimePoint now() const override {
    std::lock_guard lk(m_);
    return now_;
  }

  runtime::Task<void> sleep_until(TimePoint t) override {
    {
      std::lock_guard lk(m_);
      sleepers_.push_back(t);
      started_.push_back(t);
      seen_.notify_all();
    }
    // Leaves the list also when the sleep is cancelled (the loser of a race).
    struct Leave {
      BasicStepClock* c;
      TimePoint t;
      ~Leave() {
        std::lock_guard lk(c->m_);
        auto it = std::find(c->sleepers_.begin(), c->sleepers_.end(), t);
        if (it != c->sleepers_.end()) c->sleepers_.erase(it);
      }
    } leave{this, t};
    // A notification only asks the sleeper to look again.
    while (now() < t) co_await w_.async_wait([this, t] { return now_ >= t; }, boost::asio::use_awaitable);
  }

  // Moves time forward to `t`; the sleeps that end by then end.
  void set(TimePoint t) {
    std::lock_guard lk(m_);
    now_ = std::max(now_, t);
    w_.notify_all_locked();
  }

  // The test's step over a wait that should end `task` at `end`: true when some task sleeps
  // until `end` and `task` is still running just before it. Time is at `end` afterwards.
  template <class Handle>
  bool step_over(const Handle& task, TimePoint end) {
    if (!await_sleeper(end)) return false;
    set(end - std::chrono::milliseconds(1));
    const bool running = !task.is_finished();
    set(end);
    return running;
  }

  // Blocks the test until some task sleeps until `t` (true), or `guard` passed (false).
  bool await_sleeper(TimePoint t, std::chrono::seconds guard = std::chrono::seconds(60)) { return await_sleepers(t, 1, guard); }

  // The same for `count` sleeps until `t` at once (two waits that end at the same instant).
  bool await_sleepers(TimePoint t, std::size_t count, std::chrono::seconds guard = std::chrono::seconds(60)) {
    std::unique_lock lk(m_);
    return seen_.wait_for(lk, guard, [&] { return static_cast<std::size_t>(std::ranges::count(sleepers_, t)) >= count; });
  }

  // Blocks the test until some task sleeps until `from` or later: the earliest such instant;
  // none once `done()` holds (looked at every 10 ms) or `guard` passed.
  template <class Done>
  std::optional<TimePoint> await_sleeper_from(TimePoint from, Done done,
                                              std::chrono::seconds guard = std::chrono::seconds(60)) {
    const auto give_up = std::chrono::steady_clock::now() + guard;
    std::unique_lock lk(m_);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      std::optional<TimePoint> first;
      for (auto t : sleepers_)
        if (t >= from && (!first || t < *first)) first = t;
      if (first) return first;
      seen_.wait_for(lk, std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // Blocks the test until `count` sleeps until `t` have begun, ended or not (a wait that is
  // the n-th of its kind, after some that ended early).
  bool await_started(TimePoint t, std::size_t count, std::chrono::seconds guard = std::chrono::seconds(60)) {
    std::unique_lock lk(m_);
    return seen_.wait_for(lk, guard, [&] { return static_cast<std::size_t>(std::ranges::count(started_, t)) >= count; });
  }

 private:
  mutable std::mutex m_;
  runtime::Waiters w_{m_};
  std::condition_variable seen_;
  std::vector<TimePoint> sleepers_;
  std::vector<TimePoint> started_;
  TimePoint now_{std::chrono::hours(1)};
};

// For code that takes a runtime task clock.
using TaskStepClock = BasicStepClock<runtime::TaskClock>;

}  // namespace kavri::test
