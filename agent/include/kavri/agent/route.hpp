// Session entry and route policy: turns the connection settings into the LAN path, a single
// QUIC attempt, the "auto" ladder or the "https" ladder, and records the connection for
// diagnostics.
#pragma once

#include <functional>

#include "kavri/agent/ladder.hpp"

namespace kavri::agent {

// KAVRI_AUTO_HTTPS_BUDGET_MS: 8000 ms by default, "0" for none.
std::optional<std::chrono::milliseconds> auto_https_budget(std::optional<std::string_view> raw);

// The plan of a ladder path, or nullopt for the paths without a ladder (auto with relay,
// quic). Fails for "TURN relay only" on https. `bond` is the resolved interface list.
// With `no_relay` the relay rungs are left out, and the relay-only policies fail.
Result<std::optional<LadderPlan>> plan_for(const SessionParams& p, std::vector<BondInterface> bond);
// The same before the relay rungs are left out.
Result<std::optional<LadderPlan>> plan_for_policy(const SessionParams& p, std::vector<BondInterface> bond);
// Fails for a policy that only goes through a relay ("Relay only", "TURN relay only") when
// the session never uses one.
Result<void> relay_policy_allowed(const SessionParams& p);

struct ConnectRecord {
  std::uint64_t ts = 0;
  std::string role;  // "sender" / "receiver"
  std::string transport;
  bool relayed = false;
  bool turn = false;
  bool multiconnect = false;
  std::size_t subflows = 1;
  std::vector<RungOutcome> rungs;
  std::string net;
};
// The diagnostics list's hooks; unset means recording is off.
struct DiagnosticsHooks {
  std::function<bool()> enabled;
  std::function<std::string()> network_id;
  std::function<void(ConnectRecord)> push;
};
void set_diagnostics_hooks(DiagnosticsHooks h);

struct OpenOptions {
  SessionBackendsPtr backends;  // registered ones when null
  SessionClockPtr clock;
};

runtime::Task<Result<PeerSession>> open_session(SessionParams params, std::uint8_t role);
runtime::Task<Result<PeerSession>> connect_by_policy(SessionParams params, std::uint8_t role);
runtime::Task<Result<PeerSession>> connect_by_policy(SessionParams params, std::uint8_t role, OpenOptions opts);

}  // namespace kavri::agent
