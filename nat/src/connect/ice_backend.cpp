// The ICE path on our ICE agent: set-up from the STUN and TURN URLs, candidates both ways
// through signalling, the connectivity race and its outcome. See kavri/nat/ice.hpp.
#include "kavri/nat/ice.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <kavri/runtime/log.hpp>
#include <kavri/signal/messages.hpp>
#include <kavri/turn/gather.hpp>
#include <kavri/turn/relay_socket.hpp>

#include "kavri/nat/interfaces.hpp"
#include <kavri/runtime/knobs.hpp>

namespace kavri::nat {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// ---- the link ----

Task<Result<std::size_t>> IceLink::recv(std::span<std::uint8_t> buf) { co_return co_await conn_->recv(buf); }

Task<Result<std::size_t>> IceLink::send(std::span<const std::uint8_t> datagram) {
  co_return co_await conn_->send(datagram);
}

Task<Result<std::size_t>> IceLink::send_segments(std::span<const std::uint8_t> data, std::size_t segment_size) {
  co_return co_await conn_->send(data, segment_size);
}

Task<Result<std::size_t>> IceLink::recv_batch(std::span<const std::span<std::uint8_t>> bufs,
                                              std::span<std::size_t> lens) {
  co_return co_await conn_->recv_batch(bufs, lens);
}

Result<net::SendStatus> IceLink::try_send(std::span<const std::uint8_t> data, std::size_t segment_size,
                                          bool path_probe) {
  return conn_->try_send(data, segment_size, path_probe);
}

Task<Result<void>> IceLink::writable() { co_return co_await conn_->writable(); }
Task<void> IceLink::ended() const { co_await conn_->ended(); }
bool IceLink::has_ended() const { return conn_->has_ended(); }
void IceLink::stop() { conn_->stop(); }

// ---- settings ----

IceTimeouts ice_timeouts_from_env() {
  const auto disconnected = runtime::knob(runtime::Knob::ice_disconnected_ms);
  const auto failed = runtime::knob(runtime::Knob::ice_failed_ms);
  auto view = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  IceTimeouts t;
  const ice::AgentTiming agent_defaults;
  t.disconnected =
      env_duration_ms(view(disconnected), std::chrono::seconds(5)).value_or(agent_defaults.disconnected);
  t.failed = env_duration_ms(view(failed), std::chrono::seconds(13)).value_or(agent_defaults.failed);
  return t;
}

std::string no_connectivity_line(double seconds, const CandidateCounts& local, const CandidateCounts& peer) {
  std::string suffix;
  if (local.host.load() == 0)
    suffix = " (no local HOST candidates: interface enumeration returned none, so even a same-LAN peer had nothing to "
             "pair with)";
  return fmt::format("no connectivity after {:.1f}s — local {} | peer {}{}", seconds, candidate_summary(local),
                     candidate_summary(peer), suffix);
}

namespace {

CandidateType count_type(ice::CandidateType t) {
  switch (t) {
    case ice::CandidateType::Host: return CandidateType::kHost;
    case ice::CandidateType::ServerReflexive: return CandidateType::kSrflx;
    case ice::CandidateType::Relay: return CandidateType::kRelay;
    case ice::CandidateType::PeerReflexive: return CandidateType::kOther;
  }
  return CandidateType::kOther;
}

Task<Result<ice::RelayAllocation>> gather_turn(ice::IceUrl url) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto got = co_await turn::gather_relay(url.text(), url.username, url.password);
  if (!got) co_return fail(got.error().to_error());
  ice::RelayAllocation a;
  a.relayed = got->relayed;
  a.related = got->related;
  a.server = got->client.server_endpoint();
  // The candidate's socket owns the allocation: closing it releases the relay.
  a.socket = turn::make_relay_socket(std::move(*got), ex);
  co_return a;
}

std::vector<IpAddress> usable_addresses() {
  std::vector<IpAddress> out;
  for (const auto& i : list_interfaces())
    if (i.usable && !i.addr.is_loopback()) out.push_back(i.addr);
  return out;
}

void drop_turn_servers(std::vector<ice::IceUrl>& servers) {
  std::erase_if(servers, [](const ice::IceUrl& u) { return u.is_turn(); });
}

// One-time signal of the Failed state.
struct FailedSignal {
  std::mutex m;
  std::optional<runtime::OneShotSender<bool>> tx;
};

class AgentAttempt final : public IceAttempt {
 public:
  AgentAttempt(ice::AgentConfig cfg, signal::SignalSender sender, bool no_relay)
      : cfg_(std::move(cfg)),
        sender_(std::move(sender)),
        local_(std::make_shared<CandidateCounts>()),
        no_relay_(no_relay) {
    cfg_.credentials = ice::generate_credentials();
  }
  ~AgentAttempt() override {
    // Only a connection handed out keeps the agent; without one it ends here.
    if (agent_ && !connected_) agent_->close_now();
  }
  std::string ufrag() const override { return cfg_.credentials->ufrag; }
  std::string pwd() const override { return cfg_.credentials->pwd; }

  Task<Result<IceOutcome>> connect(runtime::Receiver<std::string> remote_candidates, const signal::Offer& peer,
                                   std::chrono::milliseconds timeout) override {
    auto ex = co_await boost::asio::this_coro::executor;
    if (refuses_relay(peer)) {
      // A peer that never uses a relay: this side gathers no relay candidate either.
      if (cfg_.relay_only) co_return fail("{}", kTurnOnlyPeerNoRelay);
      no_relay_ = true;
    }
    if (no_relay_) {
      drop_turn_servers(cfg_.servers);
      cfg_.gather_relay = {};
    }
    // The agent needs the runtime; it is made here, before any candidate exists.
    auto made = ice::Agent::create(ex, cfg_);
    if (!made) co_return fail("ice agent: {}", made.error().message);
    agent_ = *made;
    agent_->on_candidate([sender = sender_, local = local_](std::optional<ice::Candidate> c) {
      on_local_candidate(sender, *local, c);
    });

    auto peer_counts = std::make_shared<CandidateCounts>();
    runtime::spawn(ex, ice_agent_task(std::move(remote_candidates), peer_counts, agent_, no_relay_));
    if (auto g = agent_->gather(); !g) co_return fail("ice gather: {}", g.error().message);
    const bool forced = runtime::knob_set(runtime::Knob::force_relay_fallback);

    auto failed = std::make_shared<FailedSignal>();
    auto [ftx, frx] = runtime::oneshot<bool>();
    failed->tx.emplace(std::move(ftx));
    agent_->on_state([failed](ice::ConnectionState s) {
      if (s != ice::ConnectionState::Failed) return;
      std::lock_guard lk(failed->m);
      if (failed->tx) {
        (void)failed->tx->send(true);
        failed->tx.reset();
      }
    });
    const auto start = Clock::now();

    std::shared_ptr<ice::IceConnection> conn;
    if (!forced) {
      auto checks = cfg_.controlling ? agent_->dial(peer.ufrag, peer.pwd) : agent_->accept(peer.ufrag, peer.pwd);
      auto r = co_await (std::move(checks) || frx.recv() || runtime::sleep(timeout));
      if (r.index() == 0 && std::get<0>(r)) conn = *std::get<0>(r);
    }
    if (!conn) {
      if (!forced) {
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        runtime::log("ice", "{}", no_connectivity_line(secs, *local_, *peer_counts));
      }
      co_await agent_->close();
      co_return IceOutcome{};
    }
    connected_ = true;
    IceOutcome out;
    out.link = std::make_shared<IceLink>(conn);
    if (auto pair = agent_->selected_pair()) {
      if (pair->local.type == ice::CandidateType::Relay || pair->remote.type == ice::CandidateType::Relay) {
        out.turn = true;
      } else {
        if (auto ip = pair->remote.ip()) out.remote_addr = SocketAddr(*ip, pair->remote.port);
        std::optional<IpAddress> related;
        if (pair->local.related_address) {
          boost::system::error_code ec;
          auto a = boost::asio::ip::make_address(*pair->local.related_address, ec);
          if (!ec) related = a;
        }
        if (related && pair->local.related_port) out.local_addr = SocketAddr(*related, *pair->local.related_port);
        else if (auto ip = pair->local.ip()) out.local_addr = SocketAddr(*ip, pair->local.port);
      }
      runtime::log("ice", "selected pair {} {}:{} -> {} {}:{}", ice::candidate_type_name(pair->local.type),
                   pair->local.address, pair->local.port, ice::candidate_type_name(pair->remote.type),
                   pair->remote.address, pair->remote.port);
    }
    co_return out;
  }

 private:
  ice::AgentConfig cfg_;
  signal::SignalSender sender_;
  CandidateCountsPtr local_;
  std::shared_ptr<ice::Agent> agent_;
  bool connected_ = false;
  bool no_relay_ = false;
};

class AgentBackend final : public IceBackend {
 public:
  explicit AgentBackend(AgentBackendOptions o) : o_(std::move(o)) {}

  Result<std::unique_ptr<IceAttempt>> create(const IceSetup& setup) override {
    std::vector<ice::IceUrl> servers;
    auto stun = ice::parse_ice_url(setup.stun_url);
    if (!stun) return fail("ice stun url: {}", stun.error().message);
    servers.push_back(*stun);
    for (const auto& t : setup.turn_servers) {
      auto u = ice::parse_ice_url(t.url);
      if (!u) {
        runtime::log("turn", "ignoring bad TURN url {}: {}", t.url, u.error().message);
        continue;
      }
      u->username = t.username;
      u->password = t.credential;
      servers.push_back(*u);
    }
    // "TURN relay only" keeps this side's addresses from the peer: without a TURN server it
    // cannot be honoured, and running with every candidate type instead would expose them.
    const bool any_turn = std::any_of(servers.begin(), servers.end(), [](const ice::IceUrl& u) { return u.is_turn(); });
    if (setup.force_turn && !any_turn) return fail("{}", kNoTurnServer);
    if (setup.no_relay) {
      if (setup.force_turn)
        return fail("ice agent: route policy 'TURN relay only' allows no path here: {}", kOwnNoRelay);
      drop_turn_servers(servers);
    }

    ice::AgentConfig cfg;
    cfg.controlling = setup.controlling;
    cfg.servers = std::move(servers);
    cfg.relay_only = setup.force_turn;
    cfg.host_addresses = o_.host_addresses ? o_.host_addresses() : usable_addresses();
    cfg.gather_relay = gather_turn;
    cfg.mdns_port = o_.mdns_port;
    const auto t = ice_timeouts_from_env();
    cfg.timing.disconnected = t.disconnected;
    cfg.timing.failed = t.failed;

    auto attempt = std::make_unique<AgentAttempt>(std::move(cfg), setup.sender, setup.no_relay);
    return std::unique_ptr<IceAttempt>(std::move(attempt));
  }

 private:
  AgentBackendOptions o_;
};

}  // namespace

void on_local_candidate(const signal::SignalSender& sender, CandidateCounts& local,
                        const std::optional<ice::Candidate>& candidate) {
  if (!candidate) return;  // the end of gathering is not announced
  count_candidate(local, count_type(candidate->type));
  signal::Candidate payload{ice::candidate_text(*candidate)};
  (void)sender.send_envelope(signal::SignalType::Candidate, signal::candidate_to_json(payload));
}

std::shared_ptr<IceBackend> make_agent_backend(AgentBackendOptions options) {
  return std::make_shared<AgentBackend>(std::move(options));
}

Task<void> ice_agent_task(runtime::Receiver<std::string> remote, CandidateCountsPtr peer_counts,
                          std::shared_ptr<ice::Agent> agent, bool no_relay) {
  RemoteCandidateGate gate(peer_counts);
  while (true) {
    auto text = co_await remote.recv();
    if (!text) co_return;  // the router ended and the queue is drained
    if (gate.handed() >= kMaxRemoteCandidates) continue;
    auto c = ice::parse_candidate(*text);
    if (!c) continue;
    if (no_relay && c->type == ice::CandidateType::Relay) continue;
    if (!c->ip()) {
      // A host candidate behind a multicast DNS name.
      if (!c->address.ends_with(".local")) continue;
      auto ip = co_await agent->resolve_mdns(c->address);
      if (!ip) continue;
      c->address = ip->to_string();
    }
    auto admitted = gate.admit(ice::candidate_text(*c));
    if (!admitted) continue;
    agent->add_remote_candidate(*c);
    gate.added(*admitted);
  }
}

}  // namespace kavri::nat
