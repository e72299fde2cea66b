// The datagram socket over a NAT link: see kavri/nat/link.hpp.
#include "kavri/nat/link.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <kavri/runtime/waiters.hpp>

namespace kavri::nat {

namespace asio = boost::asio;

Task<Result<std::size_t>> NatLink::send_segments(std::span<const std::uint8_t> data, std::size_t segment_size) {
  const std::size_t step = segment_size > 0 ? segment_size : data.size();
  for (std::size_t off = 0; off < data.size(); off += step) {
    if (auto r = co_await send(data.subspan(off, std::min(step, data.size() - off))); !r) co_return r;
  }
  co_return data.size();
}

IoKind io_error_kind(const Error& e) {
  return e.is(ErrorKind::kClosed) ? IoKind::kBrokenPipe : IoKind::kOther;
}

struct PacketSocket::State {
  State() : out_waiters(m), in_waiters(m), closed_waiters(m) {}
  std::mutex m;
  // what the QUIC endpoint sends (a datagram, or segments of `segment_size` laid end to end),
  // drained by the send pump
  struct Outgoing {
    Bytes data;
    std::size_t segment_size = 0;
  };
  std::deque<Outgoing> outbound;
  std::size_t max_segments = 1;  // the link's
  bool send_pump_ended = false;
  runtime::Waiters out_waiters;
  // datagrams from the link, filled by the receive pump
  std::deque<Bytes> inbound;
  bool recv_pump_ended = false;
  runtime::Waiters in_waiters;
  runtime::Waiters closed_waiters;
  bool socket_closed = false;
  runtime::JoinHandle<void> send_task;
  runtime::JoinHandle<void> recv_task;
  // Buffers of datagrams already passed on, for the next ones: no allocation per datagram.
  std::vector<Bytes> spare_out;
  std::vector<Bytes> spare_in;
  // Over a direct link: the link (released by `close`) and its direct form; no pumps.
  NatLinkPtr link;
  DirectLink* direct = nullptr;
  std::vector<std::size_t> lens;  // the receiver's, one per slot
};

namespace {

// A copy of `d` in a buffer from `spare` (or a new one). With the state's mutex held.
Bytes copy_from_spare(std::vector<Bytes>& spare, std::span<const std::uint8_t> d) {
  Bytes b;
  if (!spare.empty()) {
    b = std::move(spare.back());
    spare.pop_back();
  }
  b.assign(d.begin(), d.end());
  return b;
}

// Keeps at most this many spare buffers per direction (about the QUIC layer's receive batch).
constexpr std::size_t kMostSpare = 64;

void keep_spare(std::vector<Bytes>& spare, std::deque<PacketSocket::State::Outgoing>& used) {
  for (auto& o : used) {
    if (spare.size() >= kMostSpare) break;
    spare.push_back(std::move(o.data));
  }
  used.clear();
}

// Sends what the endpoint queued, every datagram queued so far taken under one lock.
Task<void> socket_send_pump(std::shared_ptr<PacketSocket::State> st, NatLinkPtr link) {
  auto ready = [st] { return !st->outbound.empty() || st->socket_closed; };
  std::deque<PacketSocket::State::Outgoing> batch;
  bool failed = false;
  while (!failed) {
    {
      std::unique_lock lk(st->m);
      keep_spare(st->spare_out, batch);
      if (st->socket_closed) break;
      if (st->outbound.empty()) {
        lk.unlock();
        co_await st->out_waiters.async_wait(ready, asio::use_awaitable);
        continue;
      }
      batch.swap(st->outbound);
    }
    for (auto& next : batch) {
      Result<std::size_t> r;
      if (next.segment_size > 0 && next.segment_size < next.data.size())
        r = co_await link->send_segments(next.data, next.segment_size);
      else
        r = co_await link->send(next.data);
      if (!r) {
        failed = true;
        break;
      }
    }
  }
  std::lock_guard lk(st->m);
  st->send_pump_ended = true;
  st->outbound.clear();
}

void mark_recv_ended(const std::shared_ptr<PacketSocket::State>& st) {
  std::lock_guard lk(st->m);
  st->recv_pump_ended = true;
  st->in_waiters.notify_all_locked();
  st->closed_waiters.notify_all_locked();
}

// Marks the receive side ended however the pump leaves (also when it is aborted).
struct RecvEndGuard {
  std::shared_ptr<PacketSocket::State> st;
  ~RecvEndGuard() { mark_recv_ended(st); }
};

Task<void> socket_recv_pump(std::shared_ptr<PacketSocket::State> st, NatLinkPtr link) {
  RecvEndGuard guard{st};
  Bytes buf(kPacketSocketRecvBuffer, 0);
  while (true) {
    auto r = co_await link->recv(buf);
    if (!r) break;
    if (*r == 0) continue;  // an empty datagram never reaches the QUIC endpoint
    std::lock_guard lk(st->m);
    if (st->socket_closed) break;
    st->inbound.push_back(copy_from_spare(st->spare_in, std::span(buf).first(*r)));
    st->in_waiters.notify_all_locked();
  }
}

}  // namespace

PacketSocket::PacketSocket(std::shared_ptr<State> st) : st_(std::move(st)) {}

std::shared_ptr<PacketSocket> PacketSocket::create(const runtime::Executor& ex, NatLinkPtr link) {
  auto st = std::make_shared<State>();
  st->max_segments = std::max<std::size_t>(1, link->max_send_segments());
  auto sock = std::make_shared<PacketSocket>(st);
  if (auto* d = link->direct()) {
    st->direct = d;
    st->link = std::move(link);
    return sock;
  }
  st->send_task = runtime::spawn(ex, socket_send_pump(st, link));
  st->recv_task = runtime::spawn(ex, socket_recv_pump(st, std::move(link)));
  return sock;
}

PacketSocket::~PacketSocket() { close(); }

std::string PacketSocket::describe() const {
  auto l = packet_socket_local_addr();
  auto r = virtual_peer_addr();
  return fmt::format("PacketSocket(local={}:{}, remote={}:{})", l.address().to_string(), l.port(),
                     r.address().to_string(), r.port());
}

net::UdpEndpoint PacketSocket::local_address() const { return packet_socket_local_addr(); }
std::size_t PacketSocket::max_send_segments() const { return st_->max_segments; }

std::optional<runtime::Strand> PacketSocket::strand() const {
  std::lock_guard lk(st_->m);
  if (!st_->link) return std::nullopt;  // pumps, or closed
  return st_->link->direct()->strand();
}
net::UdpEndpoint PacketSocket::remote_address() const { return virtual_peer_addr(); }

Result<net::SendStatus> PacketSocket::try_send(const net::Transmit& t) {
  std::lock_guard lk(st_->m);
  if (st_->direct) {
    // Under the socket's mutex, so that `close` cannot release the link during the send.
    if (st_->socket_closed) return fail(ErrorKind::kClosed, "{}", kLinkClosed);
    auto r = st_->direct->try_send(t.data, t.segment_size, t.path_probe);
    if (!r) return fail(ErrorKind::kClosed, "{}", kLinkClosed);
    return *r;
  }
  if (st_->send_pump_ended || st_->socket_closed) return fail(ErrorKind::kClosed, "{}", kLinkClosed);
  st_->outbound.push_back(State::Outgoing{copy_from_spare(st_->spare_out, t.data), t.segment_size});
  st_->out_waiters.notify_all_locked();
  return net::SendStatus::kSent;
}

namespace {

// The link of a direct socket, none once the socket is closed.
NatLinkPtr direct_link(PacketSocket::State& st) {
  std::lock_guard lk(st.m);
  if (st.socket_closed) return nullptr;
  return st.link;
}

}  // namespace

Task<Result<void>> PacketSocket::writable() {
  auto st = st_;
  if (st->direct) {
    auto link = direct_link(*st);
    if (!link) co_return fail(ErrorKind::kClosed, "{}", kLinkClosed);
    if (auto w = co_await link->direct()->writable(); !w) co_return fail(ErrorKind::kClosed, "{}", kLinkClosed);
    co_return Result<void>{};
  }
  std::lock_guard lk(st->m);
  if (st->send_pump_ended || st->socket_closed) co_return fail(ErrorKind::kClosed, "{}", kLinkClosed);
  co_return Result<void>{};
}

namespace {

// A receive on a direct link: the link copies each datagram into its slot.
Task<Result<std::size_t>> recv_direct(std::shared_ptr<PacketSocket::State> st,
                                      std::span<const std::span<std::uint8_t>> bufs, std::span<net::RecvMeta> meta) {
  auto link = direct_link(*st);
  if (!link) co_return fail(ErrorKind::kClosed, "{}", kLinkClosed);
  const std::size_t slots = std::min(bufs.size(), meta.size());
  st->lens.resize(slots);
  auto r = co_await link->direct()->recv_batch(bufs.first(slots), st->lens);
  if (!r) co_return fail(ErrorKind::kClosed, "{}", kLinkClosed);
  for (std::size_t i = 0; i < *r; ++i) meta[i] = net::RecvMeta{virtual_peer_addr(), st->lens[i], st->lens[i], 0};
  co_return *r;
}

}  // namespace

Task<Result<std::size_t>> PacketSocket::recv(std::span<const std::span<std::uint8_t>> bufs,
                                             std::span<net::RecvMeta> meta) {
  if (bufs.empty() || meta.empty()) co_return fail("no receive slot");
  auto st = st_;
  if (st->direct) co_return co_await recv_direct(st, bufs, meta);
  auto ready = [st] { return !st->inbound.empty() || st->recv_pump_ended || st->socket_closed; };
  while (true) {
    {
      std::lock_guard lk(st->m);
      if (st->socket_closed) co_return fail(ErrorKind::kClosed, "{}", kLinkClosed);
      if (!st->inbound.empty()) {
        // Every queued datagram that has a slot, in order.
        const std::size_t slots = std::min(bufs.size(), meta.size());
        std::size_t filled = 0;
        while (filled < slots && !st->inbound.empty()) {
          Bytes d = std::move(st->inbound.front());
          st->inbound.pop_front();
          std::size_t n = std::min(d.size(), bufs[filled].size());
          std::copy_n(d.begin(), n, bufs[filled].begin());
          meta[filled] = net::RecvMeta{virtual_peer_addr(), n, n, 0};
          ++filled;
          if (st->spare_in.size() < kMostSpare) st->spare_in.push_back(std::move(d));
        }
        co_return filled;
      }
      if (st->recv_pump_ended) co_return fail(ErrorKind::kClosed, "{}", kLinkClosed);
    }
    co_await st->in_waiters.async_wait(ready, asio::use_awaitable);
  }
}

void PacketSocket::close() {
  runtime::JoinHandle<void> a, b;
  NatLinkPtr link;
  {
    std::lock_guard lk(st_->m);
    if (st_->socket_closed) return;
    st_->socket_closed = true;
    link = std::move(st_->link);
    // A direct link's waiting receive and `closed` complete; the link goes with the last of them.
    if (link) link->direct()->stop();
    st_->outbound.clear();
    st_->out_waiters.notify_all_locked();
    st_->in_waiters.notify_all_locked();
    a = std::move(st_->send_task);
    b = std::move(st_->recv_task);
  }
  a.abort();
  b.abort();
}

Task<void> PacketSocket::closed() const {
  auto st = st_;
  if (st->direct) {
    if (auto link = direct_link(*st)) co_await link->direct()->ended();
    co_return;
  }
  auto ready = [st] { return st->recv_pump_ended; };
  co_await st->closed_waiters.async_wait(ready, asio::use_awaitable);
}

bool PacketSocket::is_closed() const {
  std::lock_guard lk(st_->m);
  if (st_->direct) return st_->socket_closed || st_->link->direct()->has_ended();
  return st_->recv_pump_ended;
}

Result<quic::Endpoint> nat_quic_endpoint(const runtime::Executor& ex, std::optional<quic::Config> server,
                                         PacketSocketPtr socket) {
  return quic::Endpoint::create(ex, std::move(socket), std::move(server));
}

Result<quic::Endpoint> nat_quic_endpoint(const runtime::Executor& ex, PacketSocketPtr socket,
                                         std::optional<quic::Config> server) {
  return nat_quic_endpoint(ex, std::move(server), std::move(socket));
}

}  // namespace kavri::nat
