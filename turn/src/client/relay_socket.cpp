// The relay connection as a datagram socket: see kavri/turn/relay_socket.hpp.
#include "kavri/turn/relay_socket.hpp"

#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavri::turn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kSocketClosed = "socket closed";

struct SendQueue {
  SendQueue() : waiters(m) {}
  std::mutex m;
  std::deque<std::pair<stun::Bytes, Endpoint>> items;
  bool closed = false;
  runtime::Waiters waiters;  // both the writer (items) and `writable` (room) wait here
};

Task<void> relay_writer(std::shared_ptr<SendQueue> q, std::shared_ptr<RelayConn> conn) {
  auto ready = [q] { return !q->items.empty() || q->closed; };
  while (true) {
    std::pair<stun::Bytes, Endpoint> next;
    {
      std::unique_lock lk(q->m);
      if (q->closed) co_return;
      if (q->items.empty()) {
        lk.unlock();
        co_await q->waiters.async_wait(ready, asio::use_awaitable);
        continue;
      }
      next = std::move(q->items.front());
      q->items.pop_front();
      q->waiters.notify_all_locked();  // room for `writable`
    }
    // A refused datagram is lost; QUIC recovers it like any other loss.
    (void)co_await conn->send_to(next.first, next.second);
  }
}

class RelaySocket final : public net::DatagramSocket {
 public:
  RelaySocket(std::shared_ptr<RelayConn> conn, const runtime::Executor& ex, std::optional<RelayCandidate> owned)
      : ex_(ex),
        conn_(std::move(conn)),
        owned_(std::move(owned)),
        queue_(std::make_shared<SendQueue>()),
        closed_(std::make_shared<StopSignal>()) {
    runtime::spawn(ex, relay_writer(queue_, conn_));
  }
  ~RelaySocket() override { close(); }

  std::string describe() const override {
    return fmt::format("turn relay {}", stun::endpoint_text(conn_->local_addr()));
  }
  net::UdpEndpoint local_address() const override { return conn_->local_addr(); }

  Result<net::SendStatus> try_send(const net::Transmit& t) override {
    std::lock_guard lk(queue_->m);
    if (queue_->closed) return fail(kSocketClosed);
    if (queue_->items.size() >= kRelaySendQueue) return net::SendStatus::kWouldBlock;
    queue_->items.emplace_back(stun::Bytes(t.data.begin(), t.data.end()), t.destination);
    queue_->waiters.notify_all_locked();
    return net::SendStatus::kSent;
  }

  runtime::Task<Result<void>> writable() override {
    auto q = queue_;
    auto ready = [q] { return q->items.size() < kRelaySendQueue || q->closed; };
    while (true) {
      {
        std::lock_guard lk(q->m);
        if (q->closed) co_return fail(kSocketClosed);
        if (q->items.size() < kRelaySendQueue) co_return Result<void>{};
      }
      co_await q->waiters.async_wait(ready, asio::use_awaitable);
    }
  }

  runtime::Task<Result<std::size_t>> recv(std::span<const std::span<std::uint8_t>> bufs,
                                          std::span<net::RecvMeta> meta) override {
    if (bufs.empty() || meta.empty()) co_return fail("no receive slot");
    auto conn = conn_;
    auto closed = closed_;
    if (closed->fired()) co_return fail(kSocketClosed);
    auto r = co_await (closed->wait() || conn->recv_datagram());
    if (r.index() == 0) co_return fail(kSocketClosed);
    auto& got = std::get<1>(r);
    if (!got) co_return fail(got.error());
    std::size_t n = std::min(got->payload.size(), bufs[0].size());
    std::copy_n(got->payload.begin(), n, bufs[0].begin());
    meta[0] = net::RecvMeta{got->peer, n, n, 0};
    co_return std::size_t{1};
  }

  std::size_t max_send_segments() const override { return 1; }
  bool coalesces_receives() const override { return false; }
  // Relayed datagrams cross the server inside UDP without a guarantee against fragments.
  bool can_fragment() const override { return true; }

  void close() override {
    std::optional<RelayCandidate> release;
    {
      std::lock_guard lk(queue_->m);
      queue_->closed = true;
      queue_->items.clear();
      queue_->waiters.notify_all_locked();
      release = std::exchange(owned_, std::nullopt);
    }
    closed_->fire();
    if (release) runtime::spawn(ex_, release_relay(std::move(*release)));
  }

 private:
  static Task<void> release_relay(RelayCandidate c) {
    (void)co_await c.conn->close();
    (void)co_await c.client.close();
  }

  runtime::Executor ex_;
  std::shared_ptr<RelayConn> conn_;
  std::optional<RelayCandidate> owned_;  // guarded by queue_->m
  std::shared_ptr<SendQueue> queue_;
  std::shared_ptr<StopSignal> closed_;
};

}  // namespace

std::shared_ptr<net::DatagramSocket> make_relay_socket(std::shared_ptr<RelayConn> conn, const runtime::Executor& ex) {
  return std::make_shared<RelaySocket>(std::move(conn), ex, std::nullopt);
}

std::shared_ptr<net::DatagramSocket> make_relay_socket(RelayCandidate relay, const runtime::Executor& ex) {
  auto conn = relay.conn;
  return std::make_shared<RelaySocket>(std::move(conn), ex, std::move(relay));
}

}  // namespace kavri::turn
