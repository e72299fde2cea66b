// Refresh timers of a relay connection: one task per running timer that sleeps its interval
// (measured from the end of the previous tick) and then runs its handler's tick. Stopping
// or dropping the timer ends the task at its next wait; a tick in progress finishes first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "kavri/turn/io.hpp"

namespace kavri::turn {

enum class RefreshTimerId : std::uint8_t { Allocation = 0, Permissions = 1 };

class TimerHandler {
 public:
  virtual ~TimerHandler() = default;
  // One tick; failures stay inside it.
  virtual Task<void> on_timeout(RefreshTimerId id) = 0;
  // The sleep before the next tick; `configured` is the timer's own interval.
  virtual Duration next_interval(RefreshTimerId id, Duration configured) {
    (void)id;
    return configured;
  }
};

class PeriodicTimer {
 public:
  PeriodicTimer(RefreshTimerId id, Duration interval) : id_(id), interval_(interval) {}
  ~PeriodicTimer() { stop(); }
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Starts the timer task; false when it already runs (nothing is started then).
  bool start(const runtime::Executor& ex, std::shared_ptr<TurnClock> clock, std::shared_ptr<TimerHandler> handler);
  // Ends the running task, if any; harmless on a stopped timer.
  void stop();
  bool running() const;

  RefreshTimerId id() const { return id_; }
  Duration interval() const { return interval_; }

 private:
  RefreshTimerId id_;
  Duration interval_;
  mutable std::mutex m_;
  std::shared_ptr<StopSignal> stop_;  // present while the timer runs
};

}  // namespace kavri::turn
