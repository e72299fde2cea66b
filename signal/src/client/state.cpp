// Process-wide signalling state, each value behind its own read-write lock. No function
// holds two of the locks at once or keeps one across a wait.
#include <shared_mutex>

#include <fmt/format.h>

#include "kavri/signal/service_hosts.hpp"
#include "kavri/signal/state.hpp"

namespace kavri::signal {

namespace {

template <class T>
class Guarded {
 public:
  std::optional<T> get() const {
    std::shared_lock lk(m_);
    return v_;
  }
  void set(std::optional<T> v) {
    std::unique_lock lk(m_);
    v_ = std::move(v);
  }

 private:
  mutable std::shared_mutex m_;
  std::optional<T> v_;
};

Guarded<PlanLimit>& plan_limit() {
  static Guarded<PlanLimit> g;
  return g;
}
Guarded<Limits>& limits_store() {
  static Guarded<Limits> g;
  return g;
}
Guarded<SignalError>& notice_store() {
  static Guarded<SignalError> g;
  return g;
}

struct TokenStore {
  std::shared_mutex m;
  std::optional<std::string> token;
  std::uint64_t generation = 0;
};
TokenStore& token_store() {
  static TokenStore s;
  return s;
}

struct ProviderSlot {
  std::shared_mutex m;
  SignalTokenProvider provider = nullptr;
};
ProviderSlot& provider_slot() {
  static ProviderSlot s;
  return s;
}

}  // namespace

std::optional<PlanLimit> current_plan_limit() { return plan_limit().get(); }
void set_plan_limit(std::string plan, std::uint64_t max_bytes) { plan_limit().set(PlanLimit{std::move(plan), max_bytes}); }
void clear_plan_limit() { plan_limit().set(std::nullopt); }

std::optional<Limits> last_limits() { return limits_store().get(); }
void set_last_limits(Limits l) { limits_store().set(std::move(l)); }
std::optional<SignalError> upgrade_notice() { return notice_store().get(); }
void set_upgrade_notice(SignalError e) { notice_store().set(std::move(e)); }

void clear_server_state() {
  limits_store().set(std::nullopt);
  notice_store().set(std::nullopt);
}

void set_signal_token(std::optional<std::string> token) {
  auto& s = token_store();
  std::unique_lock lk(s.m);
  if (!token) ++s.generation;
  s.token = std::move(token);
}

std::optional<std::string> signal_token() {
  auto& s = token_store();
  std::shared_lock lk(s.m);
  return s.token;
}

std::uint64_t signal_token_generation() {
  auto& s = token_store();
  std::shared_lock lk(s.m);
  return s.generation;
}

bool store_signal_token_if_current(std::uint64_t generation, std::string token) {
  auto& s = token_store();
  std::unique_lock lk(s.m);
  if (s.generation != generation) return false;
  s.token = std::move(token);
  return true;
}

void set_signal_token_provider(SignalTokenProvider provider) {
  auto& s = provider_slot();
  std::unique_lock lk(s.m);
  s.provider = provider;
}

SignalTokenProvider signal_token_provider() {
  auto& s = provider_slot();
  std::shared_lock lk(s.m);
  return s.provider;
}

std::optional<std::string> wire_rev_mismatch_message(std::uint32_t peer_wire_rev, std::uint32_t peer_wire_min) {
  std::uint32_t peer_max = peer_wire_rev == 0 ? 1 : peer_wire_rev;
  if (peer_wire_min <= kWireRevMax) return std::nullopt;
  return fmt::format(
      "version mismatch: the other side speaks p2p wire rev {}..{}, this build speaks {}..{} — both sides must "
      "update kavri ({})",
      peer_wire_min, peer_max, kWireRevMin, kWireRevMax, kDownloadPageUrl);
}

}  // namespace kavri::signal
