// What the TURN client needs from its surroundings, injected so tests can drive the
// protocol with a fake socket and simulated time: a datagram socket, a clock with sleeps,
// a stop signal that any number of tasks can wait on, and an asynchronous mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "kavri/runtime/async_mutex.hpp"
#include "kavri/runtime/result.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/runtime/task_clock.hpp"
#include "kavri/runtime/waiters.hpp"

namespace kavri::turn {

using runtime::Task;
using Endpoint = boost::asio::ip::udp::endpoint;
using TimePoint = runtime::Clock::time_point;
using Duration = runtime::Clock::duration;

struct Received {
  std::size_t size = 0;
  Endpoint from;
};

// The client's own UDP socket. send_to and recv_from may run at the same time from
// different tasks; each of them is called by one task at a time.
class UdpTransport {
 public:
  virtual ~UdpTransport() = default;
  virtual Task<Result<std::size_t>> send_to(std::span<const std::uint8_t> data, Endpoint to) = 0;
  virtual Task<Result<Received>> recv_from(std::span<std::uint8_t> buf) = 0;
  virtual Result<Endpoint> local_endpoint() const = 0;
  virtual void close() = 0;
};

// A kernel UDP socket bound to `local` (for example 0.0.0.0:0).
Result<std::shared_ptr<UdpTransport>> bind_udp(const runtime::Executor& ex, const Endpoint& local);

// The client's clock is the runtime's task clock; tests pass a simulated one.
using TurnClock = runtime::TaskClock;

// The monotonic clock of the machine, with asio timers.
inline std::shared_ptr<TurnClock> system_clock() { return runtime::machine_clock(); }

// A one-way signal: fired once, observed by any number of waiters.
class StopSignal {
 public:
  StopSignal() : waiters_(m_) {}
  void fire();
  bool fired() const;
  // Completes when the signal has fired.
  Task<void> wait();

 private:
  mutable std::mutex m_;
  bool fired_ = false;
  runtime::Waiters waiters_;
};

// A mutex that tasks hold across suspension points.
using AsyncMutex = runtime::AsyncMutex;

}  // namespace kavri::turn
