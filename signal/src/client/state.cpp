// Process-wide signalling state, each value behind its own read-write lock. No function
// holds two of the locks at once or keeps one across a wait.
#include <fmt/format.h>

#include "kavri/runtime/slot.hpp"
#include "kavri/signal/service_hosts.hpp"
#include "kavri/signal/state.hpp"

namespace kavri::signal {

namespace {

// The one slot of each value type kept here (every kept type is its own: the plan limit, the
// server's limits, the upgrade notice, the token, the token provider).
template <class T>
runtime::Slot<T>& slot() {
  static runtime::Slot<T> s;
  return s;
}

// The token and the generation that a sign-out (a cleared token) moves on.
struct TokenState {
  std::optional<std::string> token;
  std::uint64_t generation = 0;
};

}  // namespace

std::optional<PlanLimit> current_plan_limit() { return slot<PlanLimit>().get(); }
void set_plan_limit(std::string plan, std::uint64_t max_bytes) { slot<PlanLimit>().set(PlanLimit{std::move(plan), max_bytes}); }
void clear_plan_limit() { slot<PlanLimit>().set(std::nullopt); }

std::optional<Limits> last_limits() { return slot<Limits>().get(); }
void set_last_limits(Limits l) { slot<Limits>().set(std::move(l)); }
std::optional<SignalError> upgrade_notice() { return slot<SignalError>().get(); }
void set_upgrade_notice(SignalError e) { slot<SignalError>().set(std::move(e)); }

void clear_server_state() {
  slot<Limits>().set(std::nullopt);
  slot<SignalError>().set(std::nullopt);
}

void set_signal_token(std::optional<std::string> token) {
  slot<TokenState>().update([&](std::optional<TokenState>& s) {
    if (!s) s.emplace();
    if (!token) ++s->generation;
    s->token = std::move(token);
  });
}

std::optional<std::string> signal_token() {
  return slot<TokenState>().read([](const std::optional<TokenState>& s) { return s ? s->token : std::nullopt; });
}

std::uint64_t signal_token_generation() {
  return slot<TokenState>().read([](const std::optional<TokenState>& s) { return s ? s->generation : 0; });
}

bool store_signal_token_if_current(std::uint64_t generation, std::string token) {
  return slot<TokenState>().update([&](std::optional<TokenState>& s) {
    if ((s ? s->generation : 0) != generation) return false;
    if (!s) s.emplace();
    s->token = std::move(token);
    return true;
  });
}

void set_signal_token_provider(SignalTokenProvider provider) {
  slot<SignalTokenProvider>().set(provider ? std::optional<SignalTokenProvider>(provider) : std::nullopt);
}

SignalTokenProvider signal_token_provider() { return slot<SignalTokenProvider>().get().value_or(nullptr); }

std::optional<std::string> wire_rev_mismatch_message(std::uint32_t peer_wire_rev, std::uint32_t peer_wire_min) {
  std::uint32_t peer_max = peer_wire_rev == 0 ? 1 : peer_wire_rev;
  if (peer_wire_min <= kWireRevMax) return std::nullopt;
  return fmt::format(
      "version mismatch: the other side speaks p2p wire rev {}..{}, this build speaks {}..{} — both sides must "
      "update kavri ({})",
      peer_wire_min, peer_max, kWireRevMin, kWireRevMax, kDownloadPageUrl);
}

}  // namespace kavri::signal
