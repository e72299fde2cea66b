// Simulated time and a fake socket for the TURN client's tests. Tasks run on a private
// io_context that the test drives itself: it runs every ready handler, then moves the fake
// clock to the next sleeper's deadline, so timer schedules play out exactly and at once.
// A scripted server double answers what the client sends through the fake socket.
#pragma once

#include <deque>
#include <stdexcept>
#include <type_traits>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kavri/runtime/runtime.hpp"
#include "kavri/turn/client.hpp"
#include "kavri/turn/io.hpp"
#include "kavri/turn/relay_conn.hpp"
#include "kavri/stun/stun.hpp"

namespace kavri::turn::sim {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline Endpoint ep(const char* text) { return *stun::parse_endpoint(text); }

class FakeClock final : public TurnClock {
 public:
  FakeClock() : waiters_(m_) {}
  TimePoint now() const override {
    std::lock_guard lk(m_);
    return now_;
  }
  Task<void> sleep_until(TimePoint t) override {
    {
      std::lock_guard lk(m_);
      deadlines_.insert(t);
    }
    auto ready = [this, t] { return now_ >= t; };
    // Waiters wake on every notify; the readiness is checked again here.
    while (true) {
      co_await waiters_.async_wait(ready, asio::use_awaitable);
      std::lock_guard lk(m_);
      if (ready()) break;
    }
  }
  std::optional<TimePoint> next_deadline() {
    std::lock_guard lk(m_);
    while (!deadlines_.empty() && *deadlines_.begin() <= now_) deadlines_.erase(deadlines_.begin());
    if (deadlines_.empty()) return std::nullopt;
    return *deadlines_.begin();
  }
  void advance_to(TimePoint t) {
    std::lock_guard lk(m_);
    if (t > now_) now_ = t;
    waiters_.notify_all_locked();
  }
  // Milliseconds since the start of the simulation.
  long long ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(now() - TimePoint{}).count(); }

 private:
  mutable std::mutex m_;
  TimePoint now_{};
  std::multiset<TimePoint> deadlines_;
  runtime::Waiters waiters_;
};

struct Sent {
  stun::Bytes bytes;
  Endpoint to;
  long long at_ms;
};

class FakeSocket final : public UdpTransport {
 public:
  FakeSocket(std::shared_ptr<FakeClock> clock, Endpoint local) : clock_(std::move(clock)), local_(local), waiters_(m_) {}

  // Called for every datagram the client sends (after it is recorded).
  std::function<void(const Sent&)> on_send;
  // Sends fail once this many have gone out (-1: never).
  int fail_after = -1;

  Task<Result<std::size_t>> send_to(std::span<const std::uint8_t> data, Endpoint to) override {
    Sent s{stun::Bytes(data.begin(), data.end()), to, clock_->ms()};
    {
      std::lock_guard lk(m_);
      if (fail_after >= 0 && static_cast<int>(sent_.size()) >= fail_after) co_return fail("send: network is unreachable");
      sent_.push_back(s);
    }
    if (on_send) on_send(s);
    co_return data.size();
  }

  Task<Result<Received>> recv_from(std::span<std::uint8_t> buf) override {
    auto ready = [this] { return !inbox_.empty() || closed_; };
    while (true) {
      co_await waiters_.async_wait(ready, asio::use_awaitable);
      std::lock_guard lk(m_);
      if (ready()) break;
    }
    std::lock_guard lk(m_);
    if (inbox_.empty()) co_return fail("socket closed");
    auto [bytes, from] = std::move(inbox_.front());
    inbox_.pop_front();
    std::size_t n = std::min(bytes.size(), buf.size());
    std::copy_n(bytes.begin(), n, buf.begin());
    co_return Received{n, from};
  }

  Result<Endpoint> local_endpoint() const override { return local_; }
  void close() override {
    std::lock_guard lk(m_);
    closed_ = true;
    waiters_.notify_all_locked();
  }

  // A datagram arriving at the client.
  void inject(stun::Bytes bytes, Endpoint from) {
    std::lock_guard lk(m_);
    inbox_.emplace_back(std::move(bytes), from);
    waiters_.notify_all_locked();
  }

  std::vector<Sent> sent() const {
    std::lock_guard lk(m_);
    return sent_;
  }
  // Decoded STUN messages sent so far (ChannelData and others left out).
  std::vector<stun::Message> sent_stun() const {
    std::vector<stun::Message> out;
    for (const auto& s : sent()) {
      if (auto m = stun::Message::decode(s.bytes)) out.push_back(std::move(*m));
    }
    return out;
  }

 private:
  std::shared_ptr<FakeClock> clock_;
  Endpoint local_;
  mutable std::mutex m_;
  std::vector<Sent> sent_;
  std::deque<std::pair<stun::Bytes, Endpoint>> inbox_;
  bool closed_ = false;
  runtime::Waiters waiters_;
};

// The private scheduler with simulated time.
class Sim {
 public:
  Sim() : clock(std::make_shared<FakeClock>()) {}
  ~Sim() {
    // End every task, so no frame stays parked in a fake socket or signal.
    asio::use_service<runtime::detail::TaskRegistry>(ioc).abort_all();
    drain();
  }

  void drain() {
    for (int i = 0; i < 100000; ++i) {
      ioc.restart();
      if (ioc.poll() == 0) return;
    }
  }

  // Runs ready work and moves time forward to `d` from now.
  void run_for(Duration d) {
    TimePoint end = clock->now() + d;
    while (true) {
      drain();
      auto next = clock->next_deadline();
      if (!next || *next > end) break;
      clock->advance_to(*next);
    }
    clock->advance_to(end);
    drain();
  }

  template <class T>
  runtime::JoinHandle<T> spawn(Task<T> t) {
    return runtime::spawn(ioc.get_executor(), std::move(t));
  }

  // Runs `t` to its end in simulated time (at most `limit`); nullopt when it did not end.
  template <class T>
  std::optional<typename runtime::JoinHandle<T>::Out> run(Task<T> t, Duration limit = 600s) {
    auto h = spawn(std::move(t));
    TimePoint end = clock->now() + limit;
    while (true) {
      drain();
      if (h.is_finished()) return h.try_result();
      auto next = clock->next_deadline();
      if (!next || *next > end) return std::nullopt;
      clock->advance_to(*next);
    }
  }

  // Runs `t` to its end and returns what it returned; throws when it did not end or failed
  // as a task (aborted, threw).
  template <class T>
  T get(Task<T> t, Duration limit = 600s) {
    auto r = run(std::move(t), limit);
    if (!r) throw std::runtime_error("task did not finish in simulated time");
    if constexpr (runtime::detail::IsResult<T>::value) {
      return std::move(*r);
    } else if constexpr (std::is_void_v<T>) {
      if (!*r) throw std::runtime_error(r->error().message);
    } else {
      if (!*r) throw std::runtime_error(r->error().message);
      return std::move(**r);
    }
  }

  asio::io_context ioc;
  std::shared_ptr<FakeClock> clock;
};

inline const Endpoint kServer = ep("192.0.2.10:3478");
inline const Endpoint kLocal = ep("10.0.0.2:40000");
inline const Endpoint kRelayed = ep("192.0.2.10:50000");

// A TURN server double: answers the client's requests by a script the test can change.
// By default it speaks like a real server with long-term credentials: 401 with realm and
// nonce for an unauthenticated request, success (signed) for authenticated ones.
class ServerDouble {
 public:
  struct Reply {
    bool drop = false;               // lose the request
    std::optional<stun::Message> answer;
    Endpoint from = kServer;
  };
  using Script = std::function<std::optional<Reply>(const stun::Message& req)>;

  ServerDouble(std::shared_ptr<FakeSocket> sock, std::string user = "user", std::string pass = "pass")
      : sock_(std::move(sock)), key_(stun::long_term_key(user, "example.org", pass)) {
    sock_->on_send = [this](const Sent& s) { on_datagram(s); };
  }

  // Tried first for every request; nullopt falls back to the default behaviour.
  Script script;
  std::string nonce = "nonce-1";
  std::uint32_t lifetime = 600;
  std::vector<stun::Message> requests;  // every STUN request seen

  const stun::Bytes& key() const { return key_; }

  stun::Message answer(const stun::Message& req, stun::MessageClass cls) const {
    return stun::Message(stun::MessageType{req.type().method, cls}, req.transaction_id());
  }
  // Signs and fingerprints an answer with the long-term key.
  stun::Message sign(stun::Message m) const {
    m.add_message_integrity(key_);
    m.add_fingerprint();
    return m;
  }
  stun::Message error(const stun::Message& req, int code, const std::string& reason, bool with_nonce) const {
    auto m = answer(req, stun::MessageClass::ErrorResponse);
    m.add_error_code(code, reason);
    if (with_nonce) {
      m.add_text(stun::attr::kRealm, "example.org");
      m.add_text(stun::attr::kNonce, nonce);
    }
    m.add_fingerprint();
    return m;
  }
  stun::Message success(const stun::Message& req) const {
    auto m = answer(req, stun::MessageClass::SuccessResponse);
    if (req.type().method == stun::method::kAllocate) {
      m.add_xor_address(stun::attr::kXorRelayedAddress, kRelayed);
      m.add_u32(stun::attr::kLifetime, lifetime);
      m.add_xor_address(stun::attr::kXorMappedAddress, kLocal);
    } else if (req.type().method == stun::method::kRefresh) {
      auto asked = req.get_u32(stun::attr::kLifetime);
      m.add_u32(stun::attr::kLifetime, asked ? std::min(*asked, lifetime) : lifetime);
    }
    return sign(std::move(m));
  }

  std::vector<stun::Message> requests_of(std::uint16_t method) const {
    std::vector<stun::Message> out;
    for (const auto& r : requests) {
      if (r.type().method == method) out.push_back(r);
    }
    return out;
  }

  // Sends a datagram to the client as if from the server (or from `from`).
  void send(const stun::Bytes& bytes, Endpoint from = kServer) { sock_->inject(bytes, from); }

 private:
  void on_datagram(const Sent& s) {
    auto m = stun::Message::decode(s.bytes);
    if (!m || m->type().cls != stun::MessageClass::Request) return;
    requests.push_back(*m);
    std::optional<Reply> r;
    if (script) r = script(*m);
    if (!r) r = default_reply(*m);
    if (r->drop || !r->answer) return;
    sock_->inject(r->answer->bytes(), r->from);
  }

  Reply default_reply(const stun::Message& req) const {
    if (!req.has(stun::attr::kMessageIntegrity)) return Reply{false, error(req, 401, "Unauthorized", true), kServer};
    return Reply{false, success(req), kServer};
  }

  std::shared_ptr<FakeSocket> sock_;
  stun::Bytes key_;
};

// A client on a fake socket, listening, not yet allocated.
struct ClientRig {
  explicit ClientRig(Sim& s, std::uint16_t rto = 0) : sim(s) {
    sock = std::make_shared<FakeSocket>(sim.clock, kLocal);
    server = std::make_unique<ServerDouble>(sock);
    TurnClientSettings st;
    st.turn_server = stun::endpoint_text(kServer);
    st.username = "user";
    st.password = "pass";
    st.rto_ms = rto;
    st.socket = sock;
    st.clock = sim.clock;
    auto c = sim.get(TurnClient::create(st));
    client.emplace(*c);
    (void)client->listen();
  }
  Sim& sim;
  std::shared_ptr<FakeSocket> sock;
  std::unique_ptr<ServerDouble> server;
  std::optional<TurnClient> client;
};

// A client rig with an allocation and its relay connection; both are closed at the end.
struct RelayRig {
  explicit RelayRig(Sim& s) : sim(s), rig(s) {
    auto a = s.get(rig.client->allocate());
    conn = RelayConn::create(*rig.client, std::move(*a));
  }
  ~RelayRig() {
    conn.reset();
    sim.get(rig.client->close());
  }
  Sim& sim;
  ClientRig rig;
  std::shared_ptr<RelayConn> conn;
};

}  // namespace kavri::turn::sim
