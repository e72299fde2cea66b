// The relayed connection of a TURN allocation: see kavri/turn/relay_conn.hpp.
#include "kavri/turn/relay_conn.hpp"

#include <algorithm>
#include <cstring>

namespace kavri::turn {

namespace {

std::string ip_text(const Endpoint& ep) { return ep.address().to_string(); }

struct BindArgs {
  TurnClient client;
  std::shared_ptr<ChannelBindingTable> table;
  Endpoint peer;
  std::uint16_t number;
  std::string nonce;
  stun::Bytes integrity;
  bool rebind;
};

// A ChannelBind beside the traffic: success makes the binding Ready, a refusal Failed,
// anything else (no answer, closed client) removes it so the next send binds anew.
Task<void> bind_task(BindArgs a) {
  auto r = co_await bind_channel(a.client, a.peer, a.number, a.nonce, a.integrity);
  TimePoint now = a.client.clock()->now();
  std::lock_guard lk(a.table->mutex);
  ChannelBinding* b = a.table->find_by_address(a.peer);
  if (!b || b->number != a.number) co_return;
  if (r) {
    b->state = BindingState::Ready;
    if (a.rebind) b->refreshed_at = now;
  } else if (r.error().kind() == TurnErrorKind::ErrUnexpectedResponse) {
    b->state = BindingState::Failed;
  } else {
    a.table->remove_by_address(a.peer);
  }
}

}  // namespace

Task<TurnResult<void>> bind_channel(TurnClient client, Endpoint peer, std::uint16_t number, std::string nonce,
                                    stun::Bytes integrity) {
  stun::Message req;
  {
    auto guard = co_await client.lock().lock();
    req = stun::Message(stun::MessageType{stun::method::kChannelBind, stun::MessageClass::Request},
                        stun::random_transaction_id());
    write_peer_address(req, peer);
    write_channel_number(req, number);
    req.add_text(stun::attr::kUsername, client.username());
    req.add_text(stun::attr::kRealm, client.realm());
    req.add_text(stun::attr::kNonce, nonce);
    req.add_message_integrity(integrity);
    req.add_fingerprint();
  }
  auto o = co_await client.run_transaction(req, client.server_text(), false, integrity);
  if (!o) co_return turn_fail(o.error());
  if (o->error) co_return turn_fail(*o->error);
  const stun::MessageType ok{stun::method::kChannelBind, stun::MessageClass::SuccessResponse};
  if (o->message.type() != ok) co_return turn_fail(TurnErrorKind::ErrUnexpectedResponse);
  co_return TurnResult<void>{};
}

RelayConnState::RelayConnState(TurnClient client, const RelayAllocation& a)
    : client_(std::move(client)),
      relayed_(a.relayed_address),
      bindings_(a.bindings),
      integrity_(a.integrity),
      nonce_(a.nonce),
      lifetime_(a.lifetime) {}

std::string RelayConnState::nonce() const {
  std::lock_guard lk(m_);
  return nonce_;
}
std::chrono::seconds RelayConnState::lifetime() const {
  std::lock_guard lk(m_);
  return lifetime_;
}
std::size_t RelayConnState::permission_count() const {
  std::lock_guard lk(m_);
  return permissions_.size();
}

std::optional<TurnError> RelayConnState::error_answer_failure(const stun::Message& answer) {
  auto ec = answer.get_error_code();
  if (!ec) return TurnError::other(answer.type().text());
  if (ec->code != 438) return std::nullopt;
  if (auto n = answer.get_text(stun::attr::kNonce)) {
    std::lock_guard lk(m_);
    nonce_ = *n;
  }
  return TurnErrorKind::ErrTryAgain;
}

stun::Message RelayConnState::signed_request(std::uint16_t method_id, const std::vector<Endpoint>& peers,
                                             std::optional<std::uint32_t> lifetime) {
  stun::Message req(stun::MessageType{method_id, stun::MessageClass::Request}, stun::random_transaction_id());
  for (const auto& p : peers) write_peer_address(req, p);
  if (lifetime) write_lifetime(req, *lifetime);
  req.add_text(stun::attr::kUsername, client_.username());
  req.add_text(stun::attr::kRealm, client_.realm());
  req.add_text(stun::attr::kNonce, nonce());
  req.add_message_integrity(integrity_);
  req.add_fingerprint();
  return req;
}

Task<TurnResult<void>> RelayConnState::create_permissions(std::vector<Endpoint> peers) {
  stun::Message req;
  {
    auto guard = co_await client_.lock().lock();
    req = signed_request(stun::method::kCreatePermission, peers, std::nullopt);
  }
  auto o = co_await client_.run_transaction(req, client_.server_text(), false, integrity_);
  if (!o) co_return turn_fail(o.error());
  if (o->error) co_return turn_fail(*o->error);
  const stun::Message& answer = o->message;
  if (answer.type().cls == stun::MessageClass::ErrorResponse) {
    if (auto e = error_answer_failure(answer)) co_return turn_fail(std::move(*e));
    co_return turn_fail(TurnError::other(error_answer_text(answer)));
  }
  co_return TurnResult<void>{};
}

Task<TurnResult<void>> RelayConnState::refresh_allocation(std::chrono::seconds lifetime, bool no_wait) {
  stun::Message req;
  {
    auto guard = co_await client_.lock().lock();
    req = signed_request(stun::method::kRefresh, {}, static_cast<std::uint32_t>(lifetime.count()));
  }
  auto o = co_await client_.run_transaction(req, client_.server_text(), no_wait, integrity_);
  if (!o) co_return turn_fail(o.error());
  if (no_wait) co_return TurnResult<void>{};
  if (o->error) co_return turn_fail(*o->error);
  const stun::Message& answer = o->message;
  if (answer.type().cls == stun::MessageClass::ErrorResponse) {
    if (auto e = error_answer_failure(answer)) co_return turn_fail(std::move(*e));
    co_return TurnResult<void>{};
  }
  auto granted = read_lifetime(answer);
  if (!granted) co_return turn_fail(granted.error());
  {
    std::lock_guard lk(m_);
    lifetime_ = *granted;
  }
  co_return TurnResult<void>{};
}

Task<void> RelayConnState::on_timeout(RefreshTimerId id) {
  auto self = shared_from_this();
  auto guard = co_await mutex.lock();
  for (int attempt = 0; attempt < 3; ++attempt) {
    TurnResult<void> r;
    if (id == RefreshTimerId::Allocation) {
      r = co_await refresh_allocation(lifetime(), false);
    } else {
      std::vector<Endpoint> peers;
      {
        std::lock_guard lk(m_);
        for (const auto& [ip, perm] : permissions_) {
          boost::system::error_code ec;
          auto addr = boost::asio::ip::make_address(ip, ec);
          if (!ec) peers.emplace_back(addr, 0);
        }
      }
      if (peers.empty()) co_return;
      r = co_await create_permissions(std::move(peers));
    }
    if (r || r.error().kind() != TurnErrorKind::ErrTryAgain) co_return;
  }
}

Duration RelayConnState::next_interval(RefreshTimerId id, Duration configured) {
  if (id != RefreshTimerId::Allocation) return configured;
  // Half the lifetime the server granted last, so a shorter grant is refreshed in time.
  Duration half = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(lifetime().count() * 500));
  return std::max<Duration>(half, kMinAllocationRefresh);
}

Task<TurnResult<std::size_t>> RelayConnState::send_to_locked(std::span<const std::uint8_t> data, Endpoint peer) {
  // Permission first: the first datagram to a new peer IP waits for its CreatePermission.
  std::string ip = ip_text(peer);
  std::shared_ptr<Permission> perm;
  {
    std::lock_guard lk(m_);
    auto& slot = permissions_[ip];
    if (!slot) slot = std::make_shared<Permission>();
    perm = slot;
  }
  if (perm->state.load() == PermissionState::Idle) {
    for (int attempt = 1;; ++attempt) {
      std::vector<Endpoint> one{peer};
      auto r = co_await create_permissions(std::move(one));
      if (r) {
        perm->state.store(PermissionState::Permitted);
        break;
      }
      if (r.error().kind() == TurnErrorKind::ErrTryAgain && attempt < 3) continue;
      {
        std::lock_guard lk(m_);
        permissions_.erase(ip);
      }
      co_return turn_fail(r.error());
    }
  }

  // Channel binding: Idle starts the first bind, an old Ready binding a re-bind.
  TimePoint now = client_.clock()->now();
  std::optional<ChannelBinding> noted;
  bool start_bind = false;
  bool rebind = false;
  {
    std::lock_guard lk(bindings_->mutex);
    ChannelBinding* b = bindings_->find_by_address(peer);
    if (!b) {
      // All numbers bound: the peer is served by Send indications.
      if (bindings_->make(peer, now)) {
        b = bindings_->find_by_address(peer);
        if (!b) co_return turn_fail(TurnError::other("Addr not found"));
      }
    }
    if (b) {
      if (b->state == BindingState::Idle) {
        b->state = BindingState::Requested;
        start_bind = true;
      } else if (b->state == BindingState::Ready && now > b->refreshed_at && now - b->refreshed_at > kChannelRebindAfter) {
        b->state = BindingState::Refreshing;
        start_bind = true;
        rebind = true;
      }
      noted = *b;
      if (start_bind) noted->state = rebind ? BindingState::Ready : BindingState::Idle;
    }
  }
  if (start_bind) {
    BindArgs a{client_, bindings_, peer, noted->number, nonce(), integrity_, rebind};
    runtime::spawn(client_.executor(), bind_task(std::move(a)));
  }

  bool channel = noted && (noted->state == BindingState::Ready || noted->state == BindingState::Refreshing);
  stun::Bytes frame;
  if (channel) {
    frame = encode_channel_data(noted->number, data);
  } else {
    stun::Message ind(stun::MessageType{stun::method::kSend, stun::MessageClass::Indication},
                      stun::random_transaction_id());
    add_data_attribute(ind, data);
    write_peer_address(ind, peer);
    ind.add_fingerprint();
    frame = ind.bytes();
  }
  auto sent = co_await client_.send_datagram(frame, client_.server_text());
  if (!sent) co_return turn_fail(sent.error());
  co_return *sent;
}

RelayConn::RelayConn(std::shared_ptr<RelayConnState> st, Endpoint relayed,
                     std::shared_ptr<runtime::Receiver<RelayedDatagram>> q, Duration first_interval)
    : state_(std::move(st)),
      relayed_(relayed),
      queue_(std::move(q)),
      allocation_timer_(RefreshTimerId::Allocation, first_interval),
      permission_timer_(RefreshTimerId::Permissions, kPermissionRefreshInterval) {}

std::shared_ptr<RelayConn> RelayConn::create(TurnClient client, RelayAllocation allocation) {
  auto st = std::make_shared<RelayConnState>(client, allocation);
  Duration half = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(allocation.lifetime.count() * 500));
  std::shared_ptr<RelayConn> conn(new RelayConn(st, allocation.relayed_address, allocation.queue, half));
  conn->allocation_timer_.start(client.executor(), client.clock(), st);
  conn->permission_timer_.start(client.executor(), client.clock(), st);
  return conn;
}

RelayConn::~RelayConn() {
  allocation_timer_.stop();
  permission_timer_.stop();
}

Task<Result<void>> RelayConn::connect(Endpoint) { co_return fail(kNotApplicable); }
Task<Result<std::size_t>> RelayConn::recv(std::span<std::uint8_t>) { co_return fail(kNotApplicable); }
Task<Result<std::size_t>> RelayConn::send(std::span<const std::uint8_t>) { co_return fail(kNotApplicable); }

Task<Result<Received>> RelayConn::recv_from(std::span<std::uint8_t> buf) {
  auto guard = co_await read_mutex_.lock();
  auto next = co_await queue_->recv();
  if (!next) co_return fail(Error(TurnError(TurnErrorKind::ErrAlreadyClosed).display()));
  if (buf.size() < next->payload.size()) co_return fail(Error(TurnError(TurnErrorKind::ErrShortBuffer).display()));
  std::copy(next->payload.begin(), next->payload.end(), buf.begin());
  co_return Received{next->payload.size(), next->peer};
}

Task<Result<RelayedDatagram>> RelayConn::recv_datagram() {
  auto guard = co_await read_mutex_.lock();
  auto next = co_await queue_->recv();
  if (!next) co_return fail(Error(TurnError(TurnErrorKind::ErrAlreadyClosed).display()));
  co_return std::move(*next);
}

Task<Result<std::size_t>> RelayConn::send_to(std::span<const std::uint8_t> data, Endpoint peer) {
  auto st = state_;
  auto guard = co_await st->mutex.lock();
  auto r = co_await st->send_to_locked(data, peer);
  if (!r) co_return fail(r.error().to_error());
  co_return *r;
}

Task<Result<void>> RelayConn::close() {
  allocation_timer_.stop();
  permission_timer_.stop();
  auto st = state_;
  auto guard = co_await st->mutex.lock();
  (void)co_await st->refresh_allocation(std::chrono::seconds(0), true);
  co_return Result<void>{};
}

}  // namespace kavri::turn
