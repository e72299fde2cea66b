// Kernel UDP socket, stop signal and asynchronous mutex of the TURN client.
#include "kavri/turn/io.hpp"

#include "kavri/net/udp_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavri::turn {

namespace asio = boost::asio;

namespace {

// The platform's kernel UDP socket under the client's transport: one datagram per receive,
// no segmentation; errors that concern one peer (ICMP reports) pass unseen.
class KernelUdp final : public UdpTransport {
 public:
  explicit KernelUdp(std::shared_ptr<net::UdpSocket> s) : socket_(std::move(s)) {}

  Task<Result<std::size_t>> send_to(std::span<const std::uint8_t> data, Endpoint to) override {
    // Sends from different tasks take turns: one of them at a time waits for room.
    auto guard = co_await send_lock_.lock();
    while (true) {
      auto sent = socket_->try_send(net::Transmit{to, data});
      if (!sent) co_return fail("send to {}: {}", to.address().to_string(), sent.error().message);
      if (*sent == net::SendStatus::kSent) co_return data.size();
      if (auto w = co_await socket_->writable(); !w)
        co_return fail("send to {}: {}", to.address().to_string(), w.error().message);
    }
  }

  Task<Result<Received>> recv_from(std::span<std::uint8_t> buf) override {
    net::RecvMeta meta;
    auto n = co_await socket_->recv(std::span(&buf, 1), std::span(&meta, 1));
    if (!n) co_return fail("receive: {}", n.error().message);
    co_return Received{meta.len, meta.source};
  }

  Result<Endpoint> local_endpoint() const override { return socket_->local_address(); }

  void close() override { socket_->close(); }

 private:
  AsyncMutex send_lock_;
  std::shared_ptr<net::UdpSocket> socket_;
};

}  // namespace


Result<std::shared_ptr<UdpTransport>> bind_udp(const runtime::Executor& ex, const Endpoint& local) {
  auto s = net::UdpSocket::bind(ex, local, net::UdpSocketOptions{.gso = false, .gro = false});
  if (!s) return fail("bind {}: {}", local.address().to_string(), s.error().message);
  return std::shared_ptr<UdpTransport>(std::make_shared<KernelUdp>(std::move(*s)));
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

}  // namespace kavri::turn
