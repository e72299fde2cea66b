// Process-wide signalling state: the plan limit, the last `Limits` message, an outstanding
// upgrade demand, the bearer token for the signalling WebSocket and the provider that
// fetches fresh tokens. Each value sits behind its own read-write lock; readers get copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kavri/runtime/runtime.hpp"
#include "kavri/signal/messages.hpp"

namespace kavri::signal {

// This build's peer wire revision range and the revisions it announces.
inline constexpr std::uint32_t kWireRevMin = 1;
inline constexpr std::uint32_t kWireRevMax = 1;
inline constexpr std::uint32_t kSigRev = 1;
inline constexpr const char* kAppVersion = "0.28.1";
inline constexpr const char* kPlatform = "linux";

struct PlanLimit {
  std::string plan;
  std::uint64_t max_bytes = 0;  // 0: no size limit
  bool operator==(const PlanLimit&) const = default;
};

std::optional<PlanLimit> current_plan_limit();
void set_plan_limit(std::string plan, std::uint64_t max_bytes);
// Sign-out empties the plan limit.
void clear_plan_limit();

std::optional<Limits> last_limits();
void set_last_limits(Limits l);
std::optional<SignalError> upgrade_notice();
void set_upgrade_notice(SignalError e);
// Forgets the last limits and the upgrade notice (plan limit and token stay).
void clear_server_state();

// Replaces the stored bearer token. Storing none (a sign-out) also starts a new sign-in
// generation, so that a dial which fetched its token earlier cannot store it afterwards.
void set_signal_token(std::optional<std::string> token);
std::optional<std::string> signal_token();
std::uint64_t signal_token_generation();
// Stores `token` only while the generation is still `generation`; false when it moved on.
bool store_signal_token_if_current(std::uint64_t generation, std::string token);

// Yields a fresh access token, or none (not signed in, refresh refused, keychain locked).
// A plain function: it holds no state of its own.
using SignalTokenProvider = runtime::Task<std::optional<std::string>> (*)();
void set_signal_token_provider(SignalTokenProvider provider);  // nullptr unregisters
SignalTokenProvider signal_token_provider();

// Text when the peer's wire range cannot work with this build's (0 counts as "not said").
std::optional<std::string> wire_rev_mismatch_message(std::uint32_t peer_wire_rev, std::uint32_t peer_wire_min);

}  // namespace kavri::signal
