// Kernel UDP socket, machine clock, stop signal and asynchronous mutex of the TURN client.
#include "kavri/turn/io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavri::turn {

namespace asio = boost::asio;

Task<void> TurnClock::sleep_for(Duration d) { co_await sleep_until(now() + d); }

namespace {

class SystemClock final : public TurnClock {
 public:
  TimePoint now() const override { return runtime::Clock::now(); }
  Task<void> sleep_until(TimePoint t) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

class KernelUdp final : public UdpTransport {
 public:
  explicit KernelUdp(asio::ip::udp::socket s) : socket_(std::move(s)) {}

  Task<Result<std::size_t>> send_to(std::span<const std::uint8_t> data, Endpoint to) override {
    // UDP sends do not block for long; a synchronous send keeps concurrent sends from
    // different tasks off the socket's asynchronous state.
    std::lock_guard lk(send_m_);
    boost::system::error_code ec;
    std::size_t n = socket_.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
    if (ec) co_return fail("send to {}: {}", to.address().to_string(), ec.message());
    co_return n;
  }

  Task<Result<Received>> recv_from(std::span<std::uint8_t> buf) override {
    Endpoint from;
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail("receive: {}", ec.message());
    co_return Received{n, from};
  }

  Result<Endpoint> local_endpoint() const override {
    boost::system::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    if (ec) return fail("local address: {}", ec.message());
    return ep;
  }

  void close() override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  std::mutex send_m_;
  asio::ip::udp::socket socket_;
};

}  // namespace

std::shared_ptr<TurnClock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

Result<std::shared_ptr<UdpTransport>> bind_udp(const runtime::Executor& ex, const Endpoint& local) {
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.open(local.protocol(), ec);
  if (!ec) s.bind(local, ec);
  if (ec) return fail("bind {}: {}", local.address().to_string(), ec.message());
  return std::shared_ptr<UdpTransport>(std::make_shared<KernelUdp>(std::move(s)));
}

void StopSignal::fire() {
  std::lock_guard lk(m_);
  fired_ = true;
  waiters_.notify_all_locked();
}

bool StopSignal::fired() const {
  std::lock_guard lk(m_);
  return fired_;
}

Task<void> StopSignal::wait() {
  auto ready = [this] { return fired_; };
  // A wake-up only asks for a new look at the flag.
  while (true) {
    co_await waiters_.async_wait(ready, asio::use_awaitable);
    std::lock_guard lk(m_);
    if (fired_) break;
  }
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  while (true) {
    {
      std::lock_guard lk(m_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    auto ready = [this] { return !locked_; };
    co_await waiters_.async_wait(ready, asio::use_awaitable);
  }
}

void AsyncMutex::release() {
  std::lock_guard lk(m_);
  locked_ = false;
  // Every waiter re-checks: one woken waiter may be cancelled before it takes the lock.
  waiters_.notify_all_locked();
}

}  // namespace kavri::turn
