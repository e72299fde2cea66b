// The bonded QUIC peer connection. The dialer opens every stream: the first bidirectional
// one on the primary subflow (the control stream), the rest round robin over the live
// secondary subflows. The listener runs two accept pumps per subflow that feed one queue of
// bidirectional and one of unidirectional streams; the primary's first stream is held back
// as the control stream and handed out before anything queued.
#include "kavri/transport/bonded_quic.hpp"

#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <kavri/runtime/waiters.hpp>

namespace kavri::transport {

namespace bond_detail {

// A queue fed by accept pumps. It closes for good once every feeder has ended; the listener's
// own reference does not hold it open.
template <class T>
struct StreamQueue {
  std::mutex m;
  std::deque<T> items;
  std::size_t feeders = 0;
  bool closed = false;
  bool reader = true;
  runtime::Waiters w{m};

  bool try_add_feeder() {
    std::lock_guard lk(m);
    if (closed) return false;
    ++feeders;
    return true;
  }
  void feeder_done() {
    std::lock_guard lk(m);
    if (feeders > 0 && --feeders == 0) {
      closed = true;
      w.notify_all_locked();
    }
  }
  bool is_open() {
    std::lock_guard lk(m);
    return !closed;
  }
  // False when nobody reads the queue any more (the value is dropped).
  bool push(T v) {
    std::lock_guard lk(m);
    if (!reader) return false;
    items.push_back(std::move(v));
    w.notify_all_locked();
    return true;
  }
  void drop_reader() {
    std::deque<T> gone;
    std::lock_guard lk(m);
    reader = false;
    gone.swap(items);
  }
};

// Hands one queue feeder slot to a pump; released when the pump's frame goes, however it ends.
template <class T>
struct FeederToken {
  std::shared_ptr<StreamQueue<T>> q;
  explicit FeederToken(std::shared_ptr<StreamQueue<T>> queue) : q(std::move(queue)) {}
  FeederToken(FeederToken&&) noexcept = default;
  FeederToken& operator=(FeederToken&&) = delete;
  ~FeederToken() {
    if (q) q->feeder_done();
  }
};

template <class T>
Task<Result<T>> pop(std::shared_ptr<StreamQueue<T>> q) {
  for (;;) {
    {
      std::lock_guard lk(q->m);
      if (!q->items.empty()) {
        T v = std::move(q->items.front());
        q->items.pop_front();
        co_return v;
      }
      if (q->closed) co_return fail("{}", kBondAllClosedListener);
    }
    auto ready = [raw = q.get()] { return !raw->items.empty() || raw->closed; };
    co_await q->w.async_wait(ready, boost::asio::use_awaitable);
  }
}

// A lock that tasks hold across waits.
class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<AsyncLock> l) : l_(std::move(l)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (l_) l_->release();
    }

   private:
    std::shared_ptr<AsyncLock> l_;
  };

  static Task<Guard> lock(std::shared_ptr<AsyncLock> self) {
    for (;;) {
      {
        std::lock_guard lk(self->m_);
        if (!self->locked_) {
          self->locked_ = true;
          co_return Guard(self);
        }
      }
      auto ready = [raw = self.get()] { return !raw->locked_; };
      co_await self->w_.async_wait(ready, boost::asio::use_awaitable);
    }
  }

 private:
  void release() {
    std::lock_guard lk(m_);
    locked_ = false;
    // Every waiter re-checks, so a waiter cancelled after its wake-up loses nothing.
    w_.notify_all_locked();
  }
  std::mutex m_;
  bool locked_ = false;
  runtime::Waiters w_{m_};
};

}  // namespace bond_detail

namespace {

using bond_detail::FeederToken;
using bond_detail::StreamQueue;

bool alive(const quic::Connection& c) { return !c.close_info().has_value(); }

// The primary's pump first takes the control stream; a control stream nobody can take any
// more is dropped. Every pump ends when its subflow closes or the queue has no reader.
Task<void> bi_accept_pump(quic::Connection conn, FeederToken<quic::BiStream> tok,
                          std::optional<runtime::OneShotSender<quic::BiStream>> control) {
  if (control) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return;  // dropping the sender tells accept_bi the control stream never came
    (void)control->send(std::move(*s));
    control.reset();
  }
  for (;;) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return;
    if (!tok.q->push(std::move(*s))) co_return;
  }
}

Task<void> uni_accept_pump(quic::Connection conn, FeederToken<quic::RecvStream> tok) {
  for (;;) {
    auto s = co_await conn.accept_uni();
    if (!s) co_return;
    if (!tok.q->push(std::move(*s))) co_return;
  }
}

StreamPair plain(quic::BiStream s) {
  StreamPair p;
  p.send = std::make_unique<QuicSendHalf>(std::move(s.send));
  p.recv = std::make_unique<QuicRecvHalf>(std::move(s.recv));
  return p;
}

IndexedStream counted(quic::BiStream s, const LinkCounter& counter, std::size_t slot) {
  IndexedStream out;
  SendHalfPtr w = std::make_unique<QuicSendHalf>(std::move(s.send));
  if (counter) w = std::make_unique<CountingSendHalf>(std::move(w), counter);
  out.send = std::move(w);
  out.recv = std::make_unique<QuicRecvHalf>(std::move(s.recv));
  out.slot = slot;
  return out;
}

}  // namespace

BondedQuicConn::BondedQuicConn(BondRole role, runtime::Executor ex) : role_(role), ex_(std::move(ex)) {}

BondedQuicConn::~BondedQuicConn() {
  for (auto& p : pumps_) p.abort();
  if (bi_q_) bi_q_->drop_reader();
  if (uni_q_) uni_q_->drop_reader();
}

Result<BondedQuicConnPtr> bonded_quic_conn_new(std::vector<quic::Connection> conns,
                                               std::vector<quic::Endpoint> endpoints,
                                               std::vector<std::string> labels) {
  if (conns.empty()) return fail("{}", kBondNeedsSubflow);
  auto b = std::make_shared<BondedQuicConn>(BondRole::kDialer, runtime::Executor{});
  b->primary_ = conns.front();
  b->conns_ = std::move(conns);
  b->endpoints_ = std::move(endpoints);
  for (auto& l : labels) {
    b->links_.push_back({std::move(l), std::make_shared<std::atomic<std::uint64_t>>(0)});
  }
  return b;
}

Result<BondedQuicConnPtr> bonded_quic_conn_new_listener(runtime::Executor ex, std::vector<quic::Connection> conns,
                                                        std::vector<quic::Endpoint> endpoints) {
  if (conns.empty()) return fail("{}", kBondNeedsSubflow);
  auto b = std::make_shared<BondedQuicConn>(BondRole::kListener, std::move(ex));
  b->primary_ = conns.front();
  b->endpoints_ = std::move(endpoints);
  b->bi_q_ = std::make_shared<StreamQueue<quic::BiStream>>();
  b->uni_q_ = std::make_shared<StreamQueue<quic::RecvStream>>();
  b->bi_lock_ = std::make_shared<bond_detail::AsyncLock>();
  b->uni_lock_ = std::make_shared<bond_detail::AsyncLock>();
  b->control_lock_ = std::make_shared<bond_detail::AsyncLock>();
  std::lock_guard lk(b->mu_);
  b->conns_ = std::move(conns);
  for (std::size_t i = 0; i < b->conns_.size(); ++i) {
    b->bi_q_->try_add_feeder();
    b->uni_q_->try_add_feeder();
    b->start_pumps_locked(b->conns_[i], i == 0);
  }
  return b;
}

void bonded_add_subflow(BondedQuicConn& bonded, quic::Connection conn, quic::Endpoint endpoint, std::string label) {
  bonded.add_subflow(std::move(conn), std::move(endpoint), std::move(label));
}

// Feeder slots of both queues are taken by the caller.
void BondedQuicConn::start_pumps_locked(const quic::Connection& conn, bool fills_control) {
  std::optional<runtime::OneShotSender<quic::BiStream>> control;
  if (fills_control) {
    auto [tx, rx] = runtime::oneshot<quic::BiStream>();
    control.emplace(std::move(tx));
    control_.emplace(std::move(rx));
  }
  pumps_.push_back(runtime::spawn(ex_, bi_accept_pump(conn, FeederToken<quic::BiStream>(bi_q_), std::move(control))));
  pumps_.push_back(runtime::spawn(ex_, uni_accept_pump(conn, FeederToken<quic::RecvStream>(uni_q_))));
}

void BondedQuicConn::add_subflow(quic::Connection conn, quic::Endpoint endpoint, std::string label) {
  std::unique_lock lk(mu_);
  if (!alive(primary_)) {
    lk.unlock();
    conn.close(0, kBondSessionEnding);
    return;  // the connection, endpoint and label are released here
  }
  conns_.push_back(conn);
  endpoints_.push_back(std::move(endpoint));
  joined_.notify_all_locked();
  if (role_ == BondRole::kDialer) {
    links_.push_back({std::move(label), std::make_shared<std::atomic<std::uint64_t>>(0)});
    return;
  }
  // Pumps only while both queues still have a feeder: a closed queue stays closed.
  if (bi_q_->try_add_feeder()) {
    if (uni_q_->try_add_feeder()) {
      start_pumps_locked(conn, false);
    } else {
      bi_q_->feeder_done();
    }
  }
}

std::optional<BondedQuicConn::Choice> BondedQuicConn::pick_subflow() {
  std::lock_guard lk(mu_);
  const std::size_t n = conns_.size();
  auto choose = [&](std::size_t slot) {
    Choice c;
    c.conn = conns_[slot];
    if (slot < links_.size()) c.counter = links_[slot].counter;
    c.slot = slot;
    return c;
  };
  // Only the secondaries take part; every attempt advances the shared counter.
  for (std::size_t attempt = 0; n > 1 && attempt < n - 1; ++attempt) {
    std::uint64_t v = rr_.fetch_add(1, std::memory_order_relaxed);
    std::size_t slot = 1 + static_cast<std::size_t>(v % (n - 1));
    if (alive(conns_[slot])) return choose(slot);
  }
  if (n > 0 && alive(conns_[0])) return choose(0);
  return std::nullopt;
}

Task<Result<IndexedStream>> BondedQuicConn::open_bi_indexed() {
  if (role_ != BondRole::kDialer) co_return fail("open_bi on a listener BondedQuicConn");
  auto self = shared_from_this();
  if (!control_opened_.exchange(true)) {
    auto s = co_await primary_.open_bi();
    if (!s) co_return std::unexpected(s.error());
    auto p = plain(std::move(*s));
    IndexedStream out;
    out.send = std::move(p.send);
    out.recv = std::move(p.recv);
    out.slot = 0;
    co_return out;
  }
  auto choice = pick_subflow();
  if (!choice) co_return fail("{}", kBondAllClosedDialer);
  auto s = co_await choice->conn.open_bi();
  if (!s) co_return std::unexpected(s.error());
  co_return counted(std::move(*s), choice->counter, choice->slot);
}

Task<Result<StreamPair>> BondedQuicConn::open_bi() {
  auto r = co_await open_bi_indexed();
  if (!r) co_return std::unexpected(r.error());
  StreamPair p;
  p.send = std::move(r->send);
  p.recv = std::move(r->recv);
  co_return p;
}

Task<Result<SendHalfPtr>> BondedQuicConn::open_uni() {
  if (role_ != BondRole::kDialer) co_return fail("open_uni on a listener BondedQuicConn");
  auto self = shared_from_this();
  auto choice = pick_subflow();
  if (!choice) co_return fail("{}", kBondAllClosedDialer);
  auto s = co_await choice->conn.open_uni();
  if (!s) co_return std::unexpected(s.error());
  co_return SendHalfPtr(std::make_unique<QuicSendHalf>(std::move(*s)));
}

Task<Result<IndexedStream>> BondedQuicConn::open_bi_on(std::size_t slot) {
  if (role_ != BondRole::kDialer) co_return fail("open_bi_on on a listener BondedQuicConn");
  auto self = shared_from_this();
  quic::Connection conn;
  LinkCounter counter;
  {
    std::lock_guard lk(mu_);
    if (slot >= conns_.size() || !alive(conns_[slot])) co_return fail("subflow slot {} is not live", slot);
    conn = conns_[slot];
    if (slot < links_.size()) counter = links_[slot].counter;
  }
  auto s = co_await conn.open_bi();
  if (!s) co_return std::unexpected(s.error());
  co_return counted(std::move(*s), counter, slot);
}

Task<Result<StreamPair>> BondedQuicConn::accept_bi() {
  if (role_ != BondRole::kListener) co_return fail("accept_bi on a dialer BondedQuicConn");
  auto self = shared_from_this();
  {
    auto guard = co_await bond_detail::AsyncLock::lock(control_lock_);
    if (control_) {
      // The receiver stays in the slot while waiting, so a cancelled accept loses nothing.
      auto r = co_await control_->recv();
      control_.reset();
      if (!r) co_return fail("{}", kBondControlLost);
      co_return plain(std::move(*r));
    }
  }
  auto guard = co_await bond_detail::AsyncLock::lock(bi_lock_);
  auto r = co_await bond_detail::pop(bi_q_);
  if (!r) co_return std::unexpected(r.error());
  co_return plain(std::move(*r));
}

Task<Result<RecvHalfPtr>> BondedQuicConn::accept_uni() {
  if (role_ != BondRole::kListener) co_return fail("accept_uni on a dialer BondedQuicConn");
  auto self = shared_from_this();
  auto guard = co_await bond_detail::AsyncLock::lock(uni_lock_);
  auto r = co_await bond_detail::pop(uni_q_);
  if (!r) co_return std::unexpected(r.error());
  co_return RecvHalfPtr(std::make_unique<QuicRecvHalf>(std::move(*r)));
}

Task<void> BondedQuicConn::closed() {
  auto primary = primary_;
  co_await primary.closed();
}

void BondedQuicConn::close(std::uint32_t code, std::span<const std::uint8_t> reason) {
  std::lock_guard lk(mu_);
  for (auto& c : conns_) c.close(code, reason);
}

std::optional<std::string> BondedQuicConn::peer_fingerprint() { return transport::peer_fingerprint(primary_); }

Result<core::Bytes32> BondedQuicConn::export_sas_secret() { return transport::export_sas_secret(primary_); }

std::vector<LinkBytes> BondedQuicConn::link_bytes() {
  std::lock_guard lk(mu_);
  std::vector<LinkBytes> out;
  out.reserve(links_.size());
  for (auto& l : links_) out.push_back({l.label, l.counter->load(std::memory_order_relaxed)});
  return out;
}

std::vector<quic::Connection> BondedQuicConn::datagram_connections() {
  std::lock_guard lk(mu_);
  std::vector<quic::Connection> out;
  for (const auto& c : conns_)
    if (alive(c)) out.push_back(c);
  return out;
}

std::size_t BondedQuicConn::subflow_count() {
  std::lock_guard lk(mu_);
  return conns_.size();
}

Task<void> BondedQuicConn::subflow_change(std::size_t seen) {
  auto self = shared_from_this();
  auto primary = primary_;
  auto joined = [](BondedQuicConn* b, std::size_t n) -> Task<void> {
    co_await b->joined_.async_wait([b, n] { return b->conns_.size() != n; }, boost::asio::use_awaitable);
  };
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (joined(this, seen) || primary.closed());
}

}  // namespace kavri::transport
