// Refresh timers of a relay connection: see kavri/turn/periodic_timer.hpp.
#include "kavri/turn/periodic_timer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kavri::turn {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct TimerLoop {
  RefreshTimerId id;
  Duration interval;
  std::shared_ptr<TurnClock> clock;
  std::shared_ptr<TimerHandler> handler;
  std::shared_ptr<StopSignal> stop;
};

Task<void> timer_loop(TimerLoop t) {
  while (!t.stop->fired()) {
    // A fresh sleep after each tick: the period is the interval plus the tick's duration.
    Duration d = t.handler->next_interval(t.id, t.interval);
    auto r = co_await (t.stop->wait() || t.clock->sleep_for(d));
    if (r.index() == 0) co_return;
    co_await t.handler->on_timeout(t.id);
  }
}

}  // namespace

bool PeriodicTimer::start(const runtime::Executor& ex, std::shared_ptr<TurnClock> clock,
                          std::shared_ptr<TimerHandler> handler) {
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lk(m_);
    if (stop_) return false;
    stop_ = std::make_shared<StopSignal>();
    stop = stop_;
  }
  TimerLoop t{id_, interval_, std::move(clock), std::move(handler), std::move(stop)};
  runtime::spawn(ex, timer_loop(std::move(t)));
  return true;
}

void PeriodicTimer::stop() {
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lk(m_);
    stop = std::move(stop_);
    stop_.reset();
  }
  if (stop) stop->fire();
}

bool PeriodicTimer::running() const {
  std::lock_guard lk(m_);
  return stop_ != nullptr;
}

}  // namespace kavri::turn
