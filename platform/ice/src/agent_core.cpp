// The ICE connectivity state machine: paced checks with retransmissions, triggered checks,
// peer-reflexive remote candidates, nomination by the controlling agent, and consent
// requests on the selected pair with the disconnected and failed time-outs.
#include "kavri/ice/agent_core.hpp"

#include <algorithm>
#include <cmath>

namespace kavri::ice {
namespace {

bool same_address(const Candidate& c, const Endpoint& ep) {
  auto ip = c.ip();
  return ip && *ip == ep.address() && c.port == ep.port();
}

bool same_transport(const Candidate& a, const Candidate& b) { return a.address == b.address && a.port == b.port; }

Endpoint endpoint_of(const Candidate& c) { return Endpoint(*c.ip(), c.port); }

int type_rank(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return 0;
    case CandidateType::ServerReflexive: return 1;
    case CandidateType::PeerReflexive: return 2;
    case CandidateType::Relay: return 3;
  }
  return 3;
}

}  // namespace

std::string_view connection_state_name(ConnectionState s) {
  switch (s) {
    case ConnectionState::New: return "new";
    case ConnectionState::Checking: return "checking";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Failed: return "failed";
    case ConnectionState::Closed: return "closed";
  }
  return "new";
}

AgentCore::AgentCore(Role role, Credentials local, AgentTiming timing, std::uint64_t tie_breaker)
    : local_(std::move(local)), timing_(timing), tie_breaker_(tie_breaker), checklist_(role) {}

void AgentCore::set_state(ConnectionState s) {
  if (s == state_) return;
  state_ = s;
  state_changes_.push_back(s);
}

std::optional<ConnectionState> AgentCore::poll_state() {
  if (state_changes_.empty()) return std::nullopt;
  auto s = state_changes_.front();
  state_changes_.pop_front();
  return s;
}

std::optional<Transmit> AgentCore::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  auto t = std::move(out_.front());
  out_.pop_front();
  return t;
}

void AgentCore::queue(std::uint32_t socket, const Endpoint& to, const stun::Message& m) {
  out_.push_back(Transmit{socket, to, m.bytes()});
}

std::optional<std::uint32_t> AgentCore::socket_of(const Candidate& local) const {
  for (const auto& [c, s] : locals_)
    if (same_transport(c, local) && c.type != CandidateType::ServerReflexive) return s;
  return std::nullopt;
}

const Candidate* AgentCore::local_on_socket(std::uint32_t socket) const {
  for (const auto& [c, s] : locals_)
    if (s == socket && c.type != CandidateType::ServerReflexive) return &c;
  return nullptr;
}

void AgentCore::add_local(Candidate candidate, std::uint32_t socket) {
  if (state_ == ConnectionState::Closed || state_ == ConnectionState::Failed) return;
  locals_.emplace_back(candidate, socket);
  checklist_.add_local(std::move(candidate));
}

void AgentCore::add_remote(Candidate candidate) {
  if (state_ == ConnectionState::Closed || state_ == ConnectionState::Failed) return;
  if (!candidate.ip()) return;
  checklist_.add_remote(std::move(candidate));
}

void AgentCore::start(Credentials remote, TimePoint now, std::optional<Role> role) {
  if (state_ != ConnectionState::New) return;
  // A role taken to repair a conflict with a check that came before the start is the one the
  // peer now expects: the configured role would only draw another Role Conflict.
  if (role && *role != checklist_.role() && !role_repaired_) checklist_.set_role(*role);
  remote_ = std::move(remote);
  started_ = now;
  next_pace_ = now;
  checklist_.unfreeze_initial();
  set_state(ConnectionState::Checking);
  handle_timeout(now);
}

std::uint32_t AgentCore::prflx_priority(const Candidate& local) const {
  return candidate_priority(CandidateType::PeerReflexive, (local.priority >> 8) & 0xFFFF, local.component);
}

void AgentCore::transmit_check(const Check& c) {
  const auto* p = checklist_.find(c.pair);
  if (!p || !remote_) return;
  auto socket = socket_of(p->local);
  if (!socket) return;
  CheckRequest req;
  req.priority = prflx_priority(p->local);
  req.role = checklist_.role();
  req.use_candidate = c.nominate && req.role == Role::Controlling;
  req.tie_breaker = tie_breaker_;
  queue(*socket, endpoint_of(p->remote), encode_check_request(c.id, req, local_, *remote_));
}

void AgentCore::send_check(std::uint64_t pair_id, bool nominate, bool consent, TimePoint now) {
  Check c;
  c.pair = pair_id;
  c.id = stun::random_transaction_id();
  c.sent = 1;
  c.next_send = now + timing_.check_interval;
  c.nominate = nominate;
  c.consent = consent;
  c.role = checklist_.role();
  transmit_check(c);
  checks_[c.id] = c;
}

milliseconds AgentCore::accept_wait(const CandidatePair& p) const {
  switch (std::max(type_rank(p.local.type), type_rank(p.remote.type))) {
    case 0: return timing_.accept_host;
    case 1: return timing_.accept_srflx;
    case 2: return timing_.accept_prflx;
    default: return timing_.accept_relay;
  }
}

void AgentCore::try_nominate(TimePoint now) {
  if (nominating_ || selected_ || checklist_.role() != Role::Controlling) return;
  for (const auto& p : checklist_.pairs()) {  // highest priority first
    if (p.state != PairState::Succeeded) continue;
    if (now - started_ < accept_wait(p)) continue;
    nominating_ = true;
    send_check(p.id, true, false, now);
    return;
  }
}

Clock::duration AgentCore::consent_interval() {
  double u = 0;
  if (timing_.consent_random) {
    u = std::clamp(timing_.consent_random(), 0.0, 1.0);
  } else {
    u = static_cast<double>(random_tie_breaker() >> 11) * 0x1p-53;  // 53 random bits in [0, 1)
  }
  const auto base = std::chrono::duration_cast<std::chrono::microseconds>(timing_.keepalive);
  return std::chrono::microseconds(std::llround(static_cast<double>(base.count()) * (0.8 + 0.4 * u)));
}

void AgentCore::select(const CandidatePair& pair, TimePoint now) {
  if (selected_) return;
  auto socket = socket_of(pair.local);
  if (!socket) return;
  selected_ = SelectedPair{pair.local, pair.remote, *socket, endpoint_of(pair.remote)};
  checklist_.nominate(pair.id);
  // Checks stop; only consent requests go out from here on.
  checks_.clear();
  nominating_ = false;
  last_heard_ = now;
  next_keepalive_ = now + consent_interval();
  set_state(ConnectionState::Connected);
}

Datagram AgentCore::handle_datagram(std::uint32_t socket, const Endpoint& from, stun::ByteView data, TimePoint now) {
  if (state_ == ConnectionState::Closed) return Datagram::Dropped;
  const bool from_selected = selected_ && selected_->socket == socket && selected_->remote_endpoint == from;
  if (!stun::is_stun(data)) {
    if (from_selected) {
      last_heard_ = now;
      if (state_ == ConnectionState::Disconnected) set_state(ConnectionState::Connected);
      return state_ == ConnectionState::Failed ? Datagram::Dropped : Datagram::Data;
    }
    if (state_ == ConnectionState::Failed || selected_) return Datagram::Dropped;
    // Before this side selected, data may come on any pair of the checklist: the peer
    // selected first (its nomination is still on the way, or our check is).
    for (const auto& p : checklist_.pairs())
      if (same_address(p.remote, from) && socket_of(p.local) == socket) return Datagram::Data;
    return Datagram::Dropped;
  }
  auto m = stun::Message::decode(data);
  if (!m || m->type().method != stun::method::kBinding) return Datagram::Dropped;
  if (m->type().cls == stun::MessageClass::Request) {
    handle_request(socket, from, *m, now);
    return Datagram::Stun;
  }
  if (m->type().cls == stun::MessageClass::SuccessResponse || m->type().cls == stun::MessageClass::ErrorResponse) {
    handle_response(socket, from, *m, now);
    return Datagram::Stun;
  }
  return Datagram::Dropped;  // Binding indications: nothing to do
}

void AgentCore::handle_request(std::uint32_t socket, const Endpoint& from, const stun::Message& m, TimePoint now) {
  auto got = decode_check_request(m, local_);
  if (!got) {
    if (got.error().code != 0) queue(socket, from, encode_check_error(m.transaction_id(), got.error().code, got.error().reason, nullptr));
    return;
  }
  const auto& req = got->request;
  switch (resolve_role_conflict(checklist_.role(), tie_breaker_, req)) {
    case ConflictAction::None: break;
    case ConflictAction::SwitchRole:
      checklist_.set_role(checklist_.role() == Role::Controlling ? Role::Controlled : Role::Controlling);
      role_repaired_ = true;
      nominating_ = false;
      break;
    case ConflictAction::Reject:
      queue(socket, from, encode_check_error(m.transaction_id(), kRoleConflict, "Role Conflict", &local_));
      return;
  }
  queue(socket, from, encode_check_success(m.transaction_id(), from, local_));
  if (selected_ && selected_->socket == socket && selected_->remote_endpoint == from) {
    last_heard_ = now;
    if (state_ == ConnectionState::Disconnected) set_state(ConnectionState::Connected);
  }
  if (state_ == ConnectionState::Failed || state_ == ConnectionState::Closed) return;

  const Candidate* local = local_on_socket(socket);
  if (!local) return;
  auto find_pair = [&]() -> const CandidatePair* {
    for (const auto& p : checklist_.pairs())
      if (same_transport(p.local, *local) && same_address(p.remote, from)) return &p;
    return nullptr;
  };
  const CandidatePair* pair = find_pair();
  if (!pair) {
    // An address we were not told about: a peer-reflexive candidate of the peer.
    bool known = false;
    for (const auto& p : checklist_.pairs()) known |= same_address(p.remote, from);
    if (!known) {
      Candidate c;
      c.foundation = "prflx" + std::to_string(++prflx_seq_);
      c.component = local->component;
      c.priority = req.priority;
      c.address = from.address().to_string();
      c.port = from.port();
      c.type = CandidateType::PeerReflexive;
      checklist_.add_remote(std::move(c));
    }
    pair = find_pair();
    if (!pair) return;
  }
  const std::uint64_t id = pair->id;
  const bool succeeded = pair->state == PairState::Succeeded;
  if (req.use_candidate && checklist_.role() == Role::Controlled) {
    if (std::find(nominated_by_peer_.begin(), nominated_by_peer_.end(), id) == nominated_by_peer_.end())
      nominated_by_peer_.push_back(id);
    if (succeeded) {
      select(*pair, now);
      return;
    }
  }
  if (!succeeded && !selected_ && remote_) {
    checklist_.trigger(id);
    // A triggered check goes out at once rather than at the next pacing slot.
    bool in_flight = std::any_of(checks_.begin(), checks_.end(), [&](const auto& kv) { return kv.second.pair == id; });
    if (!in_flight) {
      if (auto next = checklist_.next_check()) send_check(*next, false, false, now);
    }
  }
}

void AgentCore::handle_response(std::uint32_t socket, const Endpoint& from, const stun::Message& m, TimePoint now) {
  auto it = checks_.find(m.transaction_id());
  if (it == checks_.end() || !remote_) return;
  Check c = it->second;
  auto r = decode_check_response(m, c.id, *remote_);
  if (!r) return;  // not from the peer: keep waiting for the real answer
  checks_.erase(it);
  const auto* p = checklist_.find(c.pair);
  if (!p) return;
  const CandidatePair pair = *p;
  if (c.consent) {
    if (r->success && from == endpoint_of(pair.remote)) {
      last_heard_ = now;
      if (state_ == ConnectionState::Disconnected) set_state(ConnectionState::Connected);
    }
    return;
  }
  if (!r->success) {
    if (r->error.code == kRoleConflict) {
      // Take the role opposite to the one the request carried, unless already switched.
      const Role target = c.role == Role::Controlling ? Role::Controlled : Role::Controlling;
      if (checklist_.role() != target) {
        checklist_.on_role_conflict_response(c.pair);
        role_repaired_ = true;
      } else {
        checklist_.mark_failed(c.pair);
        checklist_.trigger(c.pair);
      }
      nominating_ = false;
    } else {
      checklist_.mark_failed(c.pair);
      if (c.nominate) nominating_ = false;
    }
    return;
  }
  // Only a symmetric answer validates the pair.
  if (from != endpoint_of(pair.remote) || socket_of(pair.local) != socket) {
    checklist_.mark_failed(c.pair);
    if (c.nominate) nominating_ = false;
    return;
  }
  checklist_.mark_succeeded(c.pair);
  if (selected_) return;
  if (c.nominate && checklist_.role() == Role::Controlling) {
    select(pair, now);
    return;
  }
  if (checklist_.role() == Role::Controlled &&
      std::find(nominated_by_peer_.begin(), nominated_by_peer_.end(), c.pair) != nominated_by_peer_.end()) {
    select(pair, now);
    return;
  }
  if (checklist_.role() == Role::Controlling) try_nominate(now);
}

void AgentCore::handle_timeout(TimePoint now) {
  if (state_ == ConnectionState::New || state_ == ConnectionState::Failed || state_ == ConnectionState::Closed) return;
  std::vector<stun::TransactionId> due;
  for (const auto& [id, c] : checks_)
    if (c.next_send <= now) due.push_back(id);
  for (const auto& id : due) {
    auto& c = checks_[id];
    if (c.sent >= timing_.max_requests) {
      const Check done = c;
      checks_.erase(id);
      if (done.consent) continue;  // consent is judged by what is heard, below
      checklist_.mark_failed(done.pair);
      if (done.nominate) nominating_ = false;
      continue;
    }
    ++c.sent;
    c.next_send = now + timing_.check_interval;
    c.role = checklist_.role();
    transmit_check(c);
  }

  if (state_ == ConnectionState::Checking) {
    if (now >= next_pace_) {
      if (auto id = checklist_.next_check()) send_check(*id, false, false, now);
      next_pace_ = now + timing_.pacing;
    }
    try_nominate(now);
    if (!selected_ && now - started_ >= timing_.failed) {
      checks_.clear();
      set_state(ConnectionState::Failed);
    }
    return;
  }
  // Connected or Disconnected: consent.
  if (now >= next_keepalive_) {
    for (const auto& p : checklist_.pairs()) {
      if (selected_ && same_transport(p.local, selected_->local) && same_transport(p.remote, selected_->remote)) {
        send_check(p.id, false, true, now);
        break;
      }
    }
    next_keepalive_ = now + consent_interval();
  }
  const auto silence = now - last_heard_;
  if (silence >= timing_.failed) {
    checks_.clear();
    set_state(ConnectionState::Failed);
  } else if (silence >= timing_.disconnected && state_ == ConnectionState::Connected) {
    set_state(ConnectionState::Disconnected);
  }
}

std::optional<TimePoint> AgentCore::next_timeout() const {
  if (state_ == ConnectionState::New || state_ == ConnectionState::Failed || state_ == ConnectionState::Closed)
    return std::nullopt;
  std::optional<TimePoint> t;
  auto at = [&](TimePoint x) {
    if (!t || x < *t) t = x;
  };
  for (const auto& [id, c] : checks_) at(c.next_send);
  if (state_ == ConnectionState::Checking) {
    at(next_pace_);
    at(started_ + timing_.failed);
  } else {
    at(next_keepalive_);
    if (state_ == ConnectionState::Connected) at(last_heard_ + timing_.disconnected);
    at(last_heard_ + timing_.failed);
  }
  return t;
}

void AgentCore::close() {
  checks_.clear();
  out_.clear();
  set_state(ConnectionState::Closed);
}

}  // namespace kavri::ice
