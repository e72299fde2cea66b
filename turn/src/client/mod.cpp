// TURN client core: creation, the read loop that sorts what arrives on the client's socket,
// transactions with their retransmission timers, the allocation and close.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kavri/runtime/log.hpp"
#include "kavri/turn/client.hpp"

namespace kavri::turn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

struct InboundSlot {
  std::mutex m;
  std::optional<runtime::Sender<RelayedDatagram>> sender;
};

struct Counters {
  std::atomic<std::uint64_t> foreign{0};
  std::atomic<std::uint64_t> malformed{0};
  std::atomic<std::uint64_t> rejected{0};
  std::atomic<bool> logged{false};

  void note(std::atomic<std::uint64_t>& counter, const std::string& why) {
    ++counter;
    // One line per client, so a noisy sender cannot flood the log.
    if (!logged.exchange(true)) runtime::log("turn", "dropping datagrams the client cannot use (first: {})", why);
  }
};

}  // namespace

struct TurnClient::Core {
  runtime::Executor ex;
  std::shared_ptr<UdpTransport> socket;
  std::shared_ptr<TurnClock> clock;
  std::string server_text;
  std::optional<Endpoint> server;
  std::string username;
  std::string password;
  std::uint16_t rto_ms = kDefaultRtoMs;

  mutable std::mutex m;  // guards realm and integrity for readers outside the client lock
  std::string realm;
  stun::Bytes integrity;

  std::shared_ptr<TransactionTable> transactions = std::make_shared<TransactionTable>();
  std::shared_ptr<ChannelBindingTable> bindings = std::make_shared<ChannelBindingTable>();
  std::shared_ptr<InboundSlot> inbound = std::make_shared<InboundSlot>();
  std::shared_ptr<StopSignal> close_signal = std::make_shared<StopSignal>();
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  AsyncMutex lock;
  std::atomic<bool> listening{false};
};

DatagramKind classify_datagram(stun::ByteView d) {
  if (d.size() >= 20 && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 && d[7] == 0x42) return DatagramKind::Stun;
  if (d.size() >= 4) {
    unsigned number = (d[0] << 8) | d[1];
    std::size_t len = (std::size_t(d[2]) << 8) | d[3];
    if (len <= d.size() - 4 && number >= kMinChannel && number <= kMaxChannel) return DatagramKind::ChannelData;
  }
  return DatagramKind::Other;
}

void write_requested_transport(stun::Message& m, std::uint8_t protocol) {
  std::uint8_t v[4] = {protocol, 0, 0, 0};
  m.add(stun::attr::kRequestedTransport, v);
}
void write_lifetime(stun::Message& m, std::uint32_t seconds) { m.add_u32(stun::attr::kLifetime, seconds); }
void write_channel_number(stun::Message& m, std::uint16_t number) {
  std::uint8_t v[4] = {static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number), 0, 0};
  m.add(stun::attr::kChannelNumber, v);
}
void write_peer_address(stun::Message& m, const Endpoint& peer) { m.add_xor_address(stun::attr::kXorPeerAddress, peer); }

TurnResult<std::chrono::seconds> read_lifetime(const stun::Message& m) {
  auto v = m.get_u32(stun::attr::kLifetime);
  if (!v) return turn_fail(TurnError::stun(v.error().message));
  return std::chrono::seconds(*v);
}

TurnResult<Endpoint> read_relayed_address(const stun::Message& m) {
  auto v = m.get_xor_address(stun::attr::kXorRelayedAddress);
  if (!v) return turn_fail(TurnError::stun(v.error().message));
  return *v;
}

namespace {

Task<Result<std::vector<Endpoint>>> system_resolve(std::string host, std::string port) {
  asio::ip::udp::resolver r(co_await asio::this_coro::executor);
  auto [ec, results] = co_await r.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("resolve {}: {}", host, ec.message());
  std::vector<Endpoint> out;
  for (const auto& e : results) out.push_back(e.endpoint());
  co_return out;
}

Result<std::pair<std::string, std::string>> split_host_port(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return fail("invalid server address {}", s);
    }
    return std::pair{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= s.size()) return fail("invalid server address {}", s);
  return std::pair{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

// Hands relayed data to the relay read queue without waiting; data over 2048 bytes and
// data that finds the queue full are dropped.
TurnResult<void> deliver_inbound(InboundSlot& slot, stun::ByteView data, const Endpoint& from) {
  if (data.size() > kMaxRelayPayload) return {};
  std::lock_guard lk(slot.m);
  if (!slot.sender) return turn_fail(TurnErrorKind::ErrAlreadyClosed);
  (void)slot.sender->try_send(RelayedDatagram{stun::Bytes(data.begin(), data.end()), from});
  return {};
}

struct ReadLoop {
  std::shared_ptr<UdpTransport> socket;
  std::shared_ptr<TransactionTable> transactions;
  std::shared_ptr<ChannelBindingTable> bindings;
  std::shared_ptr<InboundSlot> inbound;
  std::shared_ptr<StopSignal> close_signal;
  std::shared_ptr<Counters> counters;
  std::optional<Endpoint> server;
};

// Sorts one datagram from the server. An error describes why it was dropped.
TurnResult<void> sort_datagram(ReadLoop& s, stun::ByteView data, const Endpoint& from) {
  switch (classify_datagram(data)) {
    case DatagramKind::Other:
      return {};
    case DatagramKind::ChannelData: {
      std::uint16_t number = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
      std::size_t len = (std::size_t(data[2]) << 8) | data[3];
      Endpoint peer;
      {
        std::lock_guard lk(s.bindings->mutex);
        const ChannelBinding* b = s.bindings->find_by_number(number);
        if (!b) return turn_fail(TurnErrorKind::ErrChannelBindNotFound);
        peer = b->peer;
      }
      (void)deliver_inbound(*s.inbound, data.subspan(4, len), peer);
      return {};
    }
    case DatagramKind::Stun:
      break;
  }
  auto msg = stun::Message::decode(data);
  if (!msg) return turn_fail(TurnError::stun(msg.error().message));
  if (!msg->fingerprint_ok()) return turn_fail(TurnError::stun("fingerprint check failed"));
  switch (msg->type().cls) {
    case stun::MessageClass::Request:
      return turn_fail(TurnError::other(
          fmt::format("{} : {}", kind_name(TurnErrorKind::ErrUnexpectedStunrequestMessage), msg->text())));
    case stun::MessageClass::Indication: {
      if (msg->type().method != stun::method::kData) return {};
      auto peer = msg->get_xor_address(stun::attr::kXorPeerAddress);
      if (!peer) return turn_fail(TurnError::stun(peer.error().message));
      const stun::Attribute* d = msg->find(stun::attr::kData);
      if (!d) return turn_fail(TurnError::stun(stun::kAttributeNotFound));
      (void)deliver_inbound(*s.inbound, d->value, *peer);
      return {};
    }
    case stun::MessageClass::SuccessResponse:
    case stun::MessageClass::ErrorResponse:
      if (s.transactions->match(*msg, from) == MatchResult::Rejected) {
        s.counters->note(s.counters->rejected, "answer failed its integrity check");
      }
      return {};
  }
  return {};
}

Task<void> turn_read_loop(ReadLoop s) {
  std::vector<std::uint8_t> buf(kReceiveBufferSize, 0);
  while (!s.close_signal->fired()) {
    auto r = co_await (s.close_signal->wait() || s.socket->recv_from(buf));
    if (r.index() == 0) co_return;
    auto& got = std::get<1>(r);
    if (!got) co_return;  // the socket itself failed
    if (s.close_signal->fired()) co_return;
    stun::ByteView data(buf.data(), got->size);
    // Only the server speaks to this socket; anything else is foreign.
    if (!s.server || got->from != *s.server) {
      s.counters->note(s.counters->foreign, fmt::format("datagram from {}", stun::endpoint_text(got->from)));
      continue;
    }
    auto sorted = sort_datagram(s, data, got->from);
    if (!sorted) s.counters->note(s.counters->malformed, sorted.error().display());
  }
}

struct RetransmitArgs {
  std::shared_ptr<TransactionTable> table;
  std::shared_ptr<UdpTransport> socket;
  std::shared_ptr<TurnClock> clock;
  std::shared_ptr<StopSignal> stop;
  std::string key;
  std::uint64_t serial;
  TimePoint wake_at;
  Endpoint destination;
};

// One task per transaction: resends on the transaction's schedule until the answer, the
// seventh expiry, or the transaction leaving the table.
Task<void> retransmit_timer(RetransmitArgs a) {
  TimePoint wake_at = a.wake_at;
  while (true) {
    auto r = co_await (a.stop->wait() || a.clock->sleep_until(wake_at));
    if (r.index() == 0) co_return;
    TimerStep step = a.table->on_timer(a.key, a.serial, a.clock->now());
    if (step.kind != TimerStep::Resend && step.kind != TimerStep::Wait) co_return;
    wake_at = step.wake_at;
    if (step.kind == TimerStep::Wait) continue;
    auto sent = co_await a.socket->send_to(step.request, a.destination);
    if (!sent) {
      a.table->on_resend_failed(a.key, a.serial);
      co_return;
    }
  }
}

}  // namespace

Task<TurnResult<TurnClient>> TurnClient::create(TurnClientSettings s) {
  auto core = std::make_shared<Core>();
  core->ex = co_await asio::this_coro::executor;
  core->socket = s.socket;
  core->clock = s.clock ? s.clock : system_clock();
  core->username = s.username;
  core->password = s.password;
  core->realm = s.realm;
  core->rto_ms = s.rto_ms ? s.rto_ms : kDefaultRtoMs;
  if (!core->socket) co_return turn_fail(TurnError::util("no socket"));
  if (!s.turn_server.empty()) {
    auto local = core->socket->local_endpoint();
    if (!local) co_return turn_fail(TurnError::util(local.error().message));
    auto hp = split_host_port(s.turn_server);
    if (!hp) co_return turn_fail(TurnError::util(hp.error().message));
    std::vector<Endpoint> found;
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(hp->first, ec);
    if (!ec) {
      auto port = stun::parse_endpoint(fmt::format("127.0.0.1:{}", hp->second));
      if (!port) co_return turn_fail(TurnError::util(fmt::format("invalid port in {}", s.turn_server)));
      found.emplace_back(literal, port->port());
    } else {
      Resolver resolve = s.resolve ? s.resolve : Resolver(system_resolve);
      auto r = co_await resolve(hp->first, hp->second);
      if (!r) co_return turn_fail(TurnError::util(r.error().message));
      found = std::move(*r);
    }
    bool want_v4 = local->address().is_v4();
    for (const auto& ep : found) {
      if (ep.address().is_v4() == want_v4) {
        core->server = ep;
        break;
      }
    }
    if (!core->server) {
      co_return turn_fail(TurnError::util(fmt::format("no {} address for {}", want_v4 ? "IPv4" : "IPv6", hp->first)));
    }
    core->server_text = stun::endpoint_text(*core->server);
  }
  co_return TurnClient(core);
}

TurnResult<void> TurnClient::listen() {
  if (core_->listening.exchange(true)) return {};
  ReadLoop s{core_->socket,       core_->transactions, core_->bindings, core_->inbound,
             core_->close_signal, core_->counters,     core_->server};
  runtime::spawn(core_->ex, turn_read_loop(std::move(s)));
  return {};
}

Task<TurnResult<TransactionOutcome>> TurnClient::run_transaction(const stun::Message& request, std::string destination,
                                                                bool no_wait, stun::Bytes integrity) {
  auto core = core_;
  StunTransaction t;
  t.key = transaction_key(request.transaction_id());
  t.request = request.bytes();
  t.destination = destination;
  t.schedule = stun::Retransmit(stun::turn_policy(std::chrono::milliseconds(core->rto_ms)), core->clock->now());
  const TimePoint first_wake = t.schedule.wake_at();
  t.integrity = std::move(integrity);
  std::optional<runtime::OneShotReceiver<TransactionOutcome>> rx;
  if (!no_wait) {
    auto [tx, r] = runtime::oneshot<TransactionOutcome>();
    t.outcome.emplace(std::move(tx));
    rx.emplace(std::move(r));
  }
  std::string key = t.key;
  std::uint64_t serial = core->transactions->insert(std::move(t));
  auto dest = stun::parse_endpoint(destination);
  if (!dest) {
    core->transactions->remove(key, serial);
    co_return turn_fail(TurnError::parse_ip(dest.error().message));
  }
  auto sent = co_await core->socket->send_to(request.bytes(), *dest);
  if (!sent) {
    core->transactions->remove(key, serial);
    co_return turn_fail(TurnError::util(sent.error().message));
  }
  // An answer may already have been matched; then no timer is needed.
  if (auto stop = core->transactions->stop_signal(key, serial)) {
    RetransmitArgs a{core->transactions, core->socket, core->clock, std::move(stop), key, serial, first_wake, *dest};
    runtime::spawn(core->ex, retransmit_timer(std::move(a)));
  }
  if (no_wait) {
    TransactionOutcome empty;
    empty.from = Endpoint(asio::ip::address_v4::any(), 0);
    co_return empty;
  }
  auto got = co_await rx->recv();
  if (!got) co_return turn_fail(TurnErrorKind::ErrTransactionClosed);
  co_return std::move(*got);
}

Task<TurnResult<std::size_t>> TurnClient::send_datagram(stun::ByteView data, std::string destination) {
  auto dest = stun::parse_endpoint(destination);
  if (!dest) co_return turn_fail(TurnError::parse_ip(dest.error().message));
  auto sent = co_await core_->socket->send_to(data, *dest);
  if (!sent) co_return turn_fail(TurnError::util(sent.error().message));
  co_return *sent;
}

Task<TurnResult<RelayAllocation>> TurnClient::allocate() {
  auto core = core_;
  // Held across both transactions: a close issued meanwhile waits for the allocation.
  auto guard = co_await core->lock.lock();
  {
    std::lock_guard lk(core->inbound->m);
    if (core->inbound->sender) co_return turn_fail(TurnErrorKind::ErrOneAllocateOnly);
  }
  const stun::MessageType allocate_request{stun::method::kAllocate, stun::MessageClass::Request};

  stun::Message first(allocate_request, stun::random_transaction_id());
  write_requested_transport(first);
  first.add_fingerprint();
  auto o1 = co_await run_transaction(first, core->server_text, false);
  if (!o1) co_return turn_fail(o1.error());
  if (o1->error) co_return turn_fail(*o1->error);
  auto nonce = o1->message.get_text(stun::attr::kNonce);
  if (!nonce) co_return turn_fail(TurnError::stun(nonce.error().message));
  auto realm = o1->message.get_text(stun::attr::kRealm);
  if (!realm) co_return turn_fail(TurnError::stun(realm.error().message));
  stun::Bytes key = stun::long_term_key(core->username, *realm, core->password);
  {
    std::lock_guard lk(core->m);
    core->realm = *realm;
    core->integrity = key;
  }

  stun::Message second(allocate_request, stun::random_transaction_id());
  write_requested_transport(second);
  second.add_text(stun::attr::kUsername, core->username);
  second.add_text(stun::attr::kRealm, *realm);
  second.add_text(stun::attr::kNonce, *nonce);
  second.add_message_integrity(key);
  second.add_fingerprint();
  auto o2 = co_await run_transaction(second, core->server_text, false, key);
  if (!o2) co_return turn_fail(o2.error());
  if (o2->error) co_return turn_fail(*o2->error);
  const stun::Message& answer = o2->message;
  if (answer.type().cls == stun::MessageClass::ErrorResponse) {
    co_return turn_fail(TurnError::other(error_answer_text(answer)));
  }
  auto relayed = read_relayed_address(answer);
  if (!relayed) co_return turn_fail(relayed.error());
  auto lifetime = read_lifetime(answer);
  if (!lifetime) co_return turn_fail(lifetime.error());

  auto [tx, rx] = runtime::bounded_channel<RelayedDatagram>(kRelayQueueCapacity);
  {
    std::lock_guard lk(core->inbound->m);
    core->inbound->sender.emplace(std::move(tx));
  }
  RelayAllocation a;
  a.relayed_address = *relayed;
  a.integrity = key;
  a.nonce = *nonce;
  a.lifetime = *lifetime;
  a.bindings = core->bindings;
  a.queue = std::make_shared<runtime::Receiver<RelayedDatagram>>(std::move(rx));
  co_return a;
}

Task<TurnResult<void>> TurnClient::close() {
  auto core = core_;
  auto guard = co_await core->lock.lock();
  core->close_signal->fire();
  {
    std::lock_guard lk(core->inbound->m);
    core->inbound->sender.reset();
  }
  core->transactions->close_all();
  co_return TurnResult<void>{};
}

const std::string& TurnClient::server_text() const { return core_->server_text; }
Endpoint TurnClient::server_endpoint() const { return core_->server.value_or(Endpoint{}); }
std::string TurnClient::username() const { return core_->username; }
std::string TurnClient::realm() const {
  std::lock_guard lk(core_->m);
  return core_->realm;
}
AsyncMutex& TurnClient::lock() const { return core_->lock; }
std::shared_ptr<TurnClock> TurnClient::clock() const { return core_->clock; }
runtime::Executor TurnClient::executor() const { return core_->ex; }
std::shared_ptr<TransactionTable> TurnClient::transactions() const { return core_->transactions; }
std::shared_ptr<ChannelBindingTable> TurnClient::bindings() const { return core_->bindings; }
TurnClientStats TurnClient::stats() const {
  return TurnClientStats{core_->counters->foreign.load(), core_->counters->malformed.load(),
                         core_->counters->rejected.load()};
}

}  // namespace kavri::turn
