#include "kavri/runtime/task_clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavri::runtime {

namespace asio = boost::asio;

Task<void> TaskClock::sleep_for(Duration d) { co_await sleep_until(now() + d); }

namespace {

class MachineClock final : public TaskClock {
 public:
  TimePoint now() const override { return Clock::now(); }
  Task<void> sleep_until(TimePoint t) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

TaskClockPtr machine_clock() {
  static const TaskClockPtr clock = std::make_shared<MachineClock>();
  return clock;
}

}  // namespace kavri::runtime
