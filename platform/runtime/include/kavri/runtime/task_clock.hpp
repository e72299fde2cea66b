// The clock that time-driven tasks read and sleep on. The machine's clock uses asio timers;
// a test passes its own to run the same code in simulated time (time moves when the test
// moves it, so no verdict depends on the machine's speed).
#pragma once

#include <memory>

#include "kavri/runtime/runtime.hpp"

namespace kavri::runtime {

class TaskClock {
 public:
  using TimePoint = Clock::time_point;
  virtual ~TaskClock() = default;
  virtual TimePoint now() const = 0;
  // Cancellable: an aborted task or a lost race ends the sleep early.
  virtual Task<void> sleep_until(TimePoint t) = 0;
  Task<void> sleep_for(Duration d);
};
using TaskClockPtr = std::shared_ptr<TaskClock>;

// The monotonic clock of the machine. One object for the process.
TaskClockPtr machine_clock();

// runtime::with_deadline on `clock`: `inner` is cancelled once `d` has passed on it, and the
// result is the same "timed out after {ms} ms" error of kind kTimedOut.
template <class T>
Task<Result<T>> with_deadline(TaskClock& clock, Duration d, Task<Result<T>> inner) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(inner) || clock.sleep_until(clock.now() + d));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return fail(ErrorKind::kTimedOut, "timed out after {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace kavri::runtime
