// Candidate pairs, their priorities and the checklist states with per-foundation unfreezing.
#include <algorithm>
#include <map>

#include "kavri/ice/ice.hpp"

namespace kavri::ice {
namespace {

bool same_transport_address(const Candidate& a, const Candidate& b) { return a.address == b.address && a.port == b.port; }

bool link_local(const Address& a) { return a.is_v6() && a.to_v6().is_link_local(); }

}  // namespace

std::string_view pair_state_name(PairState state) {
  switch (state) {
    case PairState::Frozen: return "Frozen";
    case PairState::Waiting: return "Waiting";
    case PairState::InProgress: return "In-Progress";
    case PairState::Succeeded: return "Succeeded";
    case PairState::Failed: return "Failed";
  }
  return "Frozen";
}

std::uint64_t pair_priority(std::uint32_t g, std::uint32_t d) {
  std::uint64_t lo = std::min(g, d), hi = std::max(g, d);
  return (lo << 32) + 2 * hi + (g > d ? 1 : 0);
}

std::uint64_t Checklist::priority_of(const Candidate& local, const Candidate& remote) const {
  return role_ == Role::Controlling ? pair_priority(local.priority, remote.priority)
                                    : pair_priority(remote.priority, local.priority);
}

void Checklist::sort() {
  std::stable_sort(pairs_.begin(), pairs_.end(), [](const CandidatePair& a, const CandidatePair& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.local.component != b.local.component) return a.local.component < b.local.component;
    return a.id < b.id;
  });
}

void Checklist::set_role(Role role) {
  role_ = role;
  for (auto& p : pairs_) p.priority = priority_of(p.local, p.remote);
  sort();
}

CandidatePair* Checklist::find_mut(std::uint64_t id) {
  auto it = std::find_if(pairs_.begin(), pairs_.end(), [id](const CandidatePair& p) { return p.id == id; });
  return it == pairs_.end() ? nullptr : &*it;
}

const CandidatePair* Checklist::find(std::uint64_t id) const {
  return const_cast<Checklist*>(this)->find_mut(id);
}

void Checklist::try_pair(const Candidate& local_in, const Candidate& remote) {
  if (local_in.component != remote.component) return;
  // Checks leave from the base: a server-reflexive candidate is replaced by its host base.
  const Candidate* local = &local_in;
  if (local_in.type == CandidateType::ServerReflexive) {
    auto base = std::find_if(locals_.begin(), locals_.end(), [&](const Candidate& c) {
      return c.type == CandidateType::Host && local_in.related_address && c.address == *local_in.related_address &&
             local_in.related_port && c.port == *local_in.related_port;
    });
    if (base == locals_.end()) return;
    local = &*base;
  }
  auto lip = local->ip();
  auto rip = remote.ip();
  if (!lip || !rip || lip->is_v4() != rip->is_v4() || link_local(*lip) != link_local(*rip)) return;

  const auto prio = priority_of(*local, remote);
  // Prune: one pair per (local base, remote) keeps the highest priority.
  for (auto& p : pairs_) {
    if (same_transport_address(p.local, *local) && same_transport_address(p.remote, remote)) {
      if (p.priority >= prio) return;
      if (p.state == PairState::Frozen || p.state == PairState::Waiting) {
        p.local = *local;
        p.remote = remote;
        p.priority = prio;
        sort();
      }
      return;
    }
  }

  CandidatePair pair{next_id_++, *local, remote, prio, PairState::Frozen, false};
  if (started_) {
    // A pair that arrives after checks began: Waiting when its foundation has already
    // succeeded or has nothing Waiting or In-Progress, else Frozen behind that work.
    const auto f = pair.foundation();
    bool succeeded = false, busy = false;
    for (const auto& p : pairs_) {
      if (p.foundation() != f) continue;
      succeeded |= p.state == PairState::Succeeded;
      busy |= p.state == PairState::Waiting || p.state == PairState::InProgress;
    }
    if (succeeded || !busy) pair.state = PairState::Waiting;
  }
  pairs_.push_back(std::move(pair));
  sort();
  while (pairs_.size() > kMaxPairs) pairs_.pop_back();
}

void Checklist::add_local(Candidate candidate) {
  locals_.push_back(std::move(candidate));
  const Candidate& c = locals_.back();
  for (const auto& r : remotes_) try_pair(c, r);
}

void Checklist::add_remote(Candidate candidate) {
  remotes_.push_back(std::move(candidate));
  const Candidate& c = remotes_.back();
  for (const auto& l : locals_) try_pair(l, c);
}

void Checklist::resolve_remote(std::string_view name, const Address& ip) {
  for (auto& r : remotes_) {
    if (r.address != name) continue;
    r.address = ip.to_string();
    for (const auto& l : locals_) try_pair(l, r);
  }
}

void Checklist::unfreeze_initial() {
  started_ = true;
  std::map<std::string, CandidatePair*> best;
  for (auto& p : pairs_) {  // sorted by priority, so the first of a component wins ties
    auto [it, fresh] = best.try_emplace(p.foundation(), &p);
    if (!fresh && p.local.component < it->second->local.component) it->second = &p;
  }
  for (auto& [f, p] : best)
    if (p->state == PairState::Frozen) p->state = PairState::Waiting;
}

std::optional<std::uint64_t> Checklist::next_check() {
  started_ = true;
  while (!triggered_.empty()) {
    auto id = triggered_.front();
    triggered_.erase(triggered_.begin());
    if (auto* p = find_mut(id); p && p->state == PairState::Waiting) {
      p->state = PairState::InProgress;
      return id;
    }
  }
  auto waiting = [&] {
    return std::find_if(pairs_.begin(), pairs_.end(), [](const CandidatePair& p) { return p.state == PairState::Waiting; });
  };
  auto it = waiting();
  if (it == pairs_.end()) {
    for (auto& p : pairs_) {
      if (p.state != PairState::Frozen) continue;
      const auto f = p.foundation();
      bool busy = std::any_of(pairs_.begin(), pairs_.end(), [&](const CandidatePair& q) {
        return q.foundation() == f && (q.state == PairState::Waiting || q.state == PairState::InProgress);
      });
      if (!busy) p.state = PairState::Waiting;
    }
    it = waiting();
  }
  if (it == pairs_.end()) return std::nullopt;
  it->state = PairState::InProgress;
  return it->id;
}

void Checklist::trigger(std::uint64_t id) {
  auto* p = find_mut(id);
  if (!p || p->state == PairState::Succeeded) return;
  if (p->state != PairState::InProgress) p->state = PairState::Waiting;
  if (std::find(triggered_.begin(), triggered_.end(), id) == triggered_.end()) triggered_.push_back(id);
}

void Checklist::mark_succeeded(std::uint64_t id) {
  auto* p = find_mut(id);
  if (!p) return;
  p->state = PairState::Succeeded;
  const auto f = p->foundation();
  for (auto& q : pairs_)
    if (q.state == PairState::Frozen && q.foundation() == f) q.state = PairState::Waiting;
}

void Checklist::mark_failed(std::uint64_t id) {
  if (auto* p = find_mut(id)) p->state = PairState::Failed;
}

void Checklist::nominate(std::uint64_t id) {
  if (auto* p = find_mut(id)) p->nominated = true;
}

void Checklist::on_role_conflict_response(std::uint64_t id) {
  set_role(role_ == Role::Controlling ? Role::Controlled : Role::Controlling);
  if (auto* p = find_mut(id)) p->state = PairState::Waiting;
  if (std::find(triggered_.begin(), triggered_.end(), id) == triggered_.end()) triggered_.push_back(id);
}

bool Checklist::all_failed() const {
  return !pairs_.empty() &&
         std::all_of(pairs_.begin(), pairs_.end(), [](const CandidatePair& p) { return p.state == PairState::Failed; });
}

}  // namespace kavri::ice
