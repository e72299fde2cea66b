// A wake-up for a loop that watches several things at once (streams arriving, lanes ending,
// frames queued): whoever changes one of them rings it, and the loop sleeps until the next
// ring, or until its next time-out, or its poll interval at the latest for what nobody rings
// (a pause request). A ring between the loop's look and its sleep is not lost: the loop takes
// the generation before it looks and sleeps only while the generation is still that one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kavri/runtime/runtime.hpp"
#include "kavri/runtime/task_clock.hpp"
#include "kavri/runtime/waiters.hpp"

namespace kavri::agent {

class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  std::uint64_t generation() const {
    std::lock_guard lk(m_);
    return gen_;
  }

  void ring() {
    std::lock_guard lk(m_);
    ++gen_;
    w_.notify_all_locked();
  }

  // Until the generation differs from `seen`, or `most` has passed; true when rung.
  runtime::Task<bool> wait(std::uint64_t seen, std::chrono::milliseconds most) {
    auto rung = co_await runtime::with_deadline(most, changed(seen));
    co_return static_cast<bool>(rung);
  }

  // Until the generation differs from `seen`, or until `at` when given; true when rung.
  runtime::Task<bool> wait_until(std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> at) {
    if (!at) {
      co_await changed(seen);
      co_return true;
    }
    const auto left = *at - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return generation() != seen;
    co_return co_await wait(seen, std::chrono::ceil<std::chrono::milliseconds>(left));
  }

  // The same with `at` on `clock`.
  runtime::Task<bool> wait_until(runtime::TaskClock& clock, std::uint64_t seen,
                                 std::optional<runtime::TaskClock::TimePoint> at) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!at) co_return co_await wait_until(seen, std::nullopt);
    if (clock.now() >= *at) co_return generation() != seen;
    auto r = co_await (changed(seen) || clock.sleep_until(*at));
    co_return r.index() == 0;
  }

 private:
  runtime::Task<Result<void>> changed(std::uint64_t seen) {
    co_await w_.async_wait([this, seen] { return gen_ != seen; }, boost::asio::use_awaitable);
    co_return Result<void>{};
  }

  mutable std::mutex m_;
  runtime::Waiters w_{m_};
  std::uint64_t gen_ = 0;
};

using WakeupPtr = std::shared_ptr<Wakeup>;

}  // namespace kavri::agent
